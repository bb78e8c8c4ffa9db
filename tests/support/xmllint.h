// xmllint (libxml2-utils) run as a child process: a reader of our JUnit documents that shares no
// code with the runner that wrote them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/process.h"
#include "tests/support/child_run.h"

namespace test_support {

// The JUnit schema CI consumers validate against, as kept in this repository.
inline std::filesystem::path junit_schema_path() { return JUNIT_SCHEMA_PATH; }

// xmllint as found on PATH; nullopt when it is not installed.
inline std::optional<std::filesystem::path> find_xmllint() {
  const char* path = std::getenv("PATH");
  std::string_view directories = path ? path : "";
  while (!directories.empty()) {
    const std::size_t colon = directories.find(':');
    const std::filesystem::path directory(std::string(directories.substr(0, colon)));
    const std::filesystem::path candidate = directory / "xmllint";
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    directories.remove_prefix(colon == std::string_view::npos ? directories.size() : colon + 1);
  }
  return std::nullopt;
}

// Runs xmllint with `args`; a test failure when it is not installed.
inline platform::ChildOutput run_xmllint(const std::vector<std::string>& args) {
  static const std::optional<std::filesystem::path> program = find_xmllint();
  if (!program) {
    ADD_FAILURE() << "xmllint (libxml2-utils) is required";
    return {};
  }
  platform::Command command;
  command.program = *program;
  command.args = args;
  command.stdin_mode = platform::StreamMode::Null;
  return run_child(command);
}

}  // namespace test_support
