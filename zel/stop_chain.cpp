/*
 * Keeps one small number in the perch that says how many continued Stops have come in a row, and
 * turns it into a yes or no for the caller. A Stop that is not continued removes the file, so the
 * next continued one counts from 1. A continued one reads the number, raises it and writes it back
 * before answering.
 */
#include "zel/stop_chain.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "zel/fault_points.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/tool_error.h"

namespace zel {
namespace {

// The continuations counted so far: the file's decimal text, 0 when there is none.
int continuations_counted(const std::filesystem::path& file) {
  const FileRead read = read_file(file, 16);
  if (!read.bytes) {
    if (read.error.empty()) return 0;
    fail("cannot read " + utf8_from_path(file) + ": " + read.error);
  }
  int count = 0;
  const std::string_view text = *read.bytes;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size() || count < 0) {
    fail(utf8_from_path(file) + " does not hold a count of continuations");
  }
  return count;
}

}  // namespace

bool stop_context_reaches_the_model(const std::filesystem::path& perch, bool continued) {
  const auto file = perch / stop_continuations_name;
  try {
    if (!continued || fault_skips(FaultPoint::count_stop_continuations)) {
      remove_file_if_present(file);
      return true;
    }
    // The stored value is capped before it is raised, so it settles at 9 and the addition cannot
    // overflow. With the limit of 8, a stored 6 becomes 7 and gives true; a stored 7 becomes 8 and
    // gives false.
    const int count = std::min(continuations_counted(file), max_stop_continuations) + 1;
    write_file_atomically(file, std::to_string(count), Durability::on_disk);
    // This Stop follows continuation number `count`; its context would cause the next one.
    return count < max_stop_continuations;
  } catch (const ToolError& error) {
    report(std::string(error.what()) + "; nothing is shown on this Stop, and the messages wait for the agent's next turn");
    return false;
  }
}

}  // namespace zel
