// Runs a child process to its end inside a GoogleTest test: a child that cannot be started or
// collected becomes a test failure, and the caller gets whatever there is to check.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "platform/process.h"

namespace test_support {

// Whether the child must take all of its input: a child a test kills, or one that is expected to
// refuse before reading, may close its end early.
enum class InputUse { MustBeRead, MayBeRefused };

// Starts `command`, feeds it `input` (nothing when empty) while collecting the exit code and both
// outputs.
inline platform::ChildOutput run_child(const platform::Command& command, std::string_view input = {},
                                       InputUse input_use = InputUse::MustBeRead) {
  auto [child, spawn_error] = platform::Child::spawn(command);
  if (!child) {
    ADD_FAILURE() << "cannot start " << command.program << ": " << platform::describe(spawn_error);
    return {};
  }
  auto [output, wait_error] = child->wait_with_output(input);
  if (input_use == InputUse::MustBeRead) {
    EXPECT_FALSE(output.input_error) << "writing " << input.size() << " bytes to " << command.program << ": "
                                     << platform::describe(output.input_error);
  }
  EXPECT_FALSE(wait_error) << "collecting " << command.program << ": " << platform::describe(wait_error);
  return std::move(output);
}

}  // namespace test_support
