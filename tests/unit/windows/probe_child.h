// Starting tests/unit/windows/process_probe_child.cpp, which is built beside the test programs.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

// Builds a command for the probe executable beside the running test program, then spawns it and
// collects its output. A failed spawn or wait throws, while the exit code, kill reason and input
// error stay in the returned output for the test to check.
inline std::filesystem::path probe_child_path() {
  std::wstring self(32768, L'\0');
  // The returned length leaves out the terminator, so this resize cuts off the unused zeros, which
  // would otherwise stay inside the path.
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return std::filesystem::path(self).parent_path() / L"process_probe_child.exe";
}

inline platform::Command probe_command(std::vector<std::string> args) {
  platform::Command command;
  command.program = probe_child_path();
  command.args = std::move(args);
  return command;
}

// Spawns the probe, feeds it `input` while collecting everything, within `limits`.
inline platform::ChildOutput run_probe(const platform::Command& command, const std::string& input = "",
                                       const platform::WaitLimits& limits = {}) {
  auto [child, spawn_error] = platform::Child::spawn(command);
  if (!child) throw std::runtime_error("spawn: " + platform::describe(spawn_error));
  auto [output, wait_error] = child->wait_with_output(input, limits);
  if (wait_error) throw std::runtime_error("wait: " + platform::describe(wait_error));
  return output;
}
