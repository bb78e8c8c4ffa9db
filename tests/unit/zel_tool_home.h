// What the reference tool's unit tests share: the names they use, and a throw-away home whose tool
// is the zel built in this tree (ZEL_TOOL_PATH, set for each of them by tests/unit/CMakeLists.txt).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/hook_chain_tool.h"
#include "tests/support/file_bytes.h"
#include "tests/support/hook_messages.h"
#include "tests/support/tool_sandbox.h"

namespace zel_tests {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using hook_chain::hook_check_payload;
using test_support::Environment;
using test_support::read_bytes;
using test_support::run_tool;
using test_support::ToolRun;
using test_support::utf8;
using test_support::write_bytes;

// Whether a new home starts with the perches directory, as the first registration leaves it.
enum class Perches { Absent, Made };

class ToolHome : public test_support::ToolSandbox {
 public:
  explicit ToolHome(Perches perches = Perches::Absent) : ToolSandbox("zel-test-", ZEL_TOOL_PATH) {
    if (perches == Perches::Made) fs::create_directories(this->perches());
  }
};

// The additionalContext a hook run printed: empty when it printed nothing, and a test failure when
// what it printed is not hook output.
inline std::string printed_context(const ToolRun& run) {
  if (run.out.empty()) return {};
  const auto context = test_support::additional_context(run.out);
  if (!context) ADD_FAILURE() << "not hook output: " << run.out;
  return context.value_or("");
}

}  // namespace zel_tests
