#include "tests/hook_chain_checks.h"

#include <fstream>
#include <optional>
#include <string>

#include "platform/console.h"
#include "runner/test_thread.h"
#include "tests/hook_chain_text.h"

namespace hook_chain {

void note_check(std::string_view name, std::source_location where) {
  const std::optional<std::string> log = platform::environment_variable(check_log_setting);
  if (!log || log->empty()) return;
  // One write of the whole line, so that notes of cases running in parallel do not interleave.
  const std::string line =
      runner::current_thread_name() + "\t" + std::string(name) + "\t" + std::to_string(where.line()) + "\n";
  std::ofstream file(path_from_text(*log), std::ios::binary | std::ios::app);
  file.write(line.data(), static_cast<std::streamsize>(line.size()));
  file.flush();
  if (!file)
    runner::fail("cannot note check " + std::string(name) + " in " + *log + " (from " + check_log_setting + ")", where);
}

}  // namespace hook_chain
