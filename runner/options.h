// The runner's command line: the option table, argument splitting, validation and the usage text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/records.h"
#include "runner/settings.h"
#include "runner/usage.h"

namespace runner {

struct ParseOutcome {
  enum class Kind { Run, Help, Error, RuntimeFailure };
  Kind kind = Kind::Run;
  RunOptions options;  // Kind::Run
  // Help: the full usage text for standard output. Error: the error text (the caller writes "error: " + text
  // + "\n" to standard error, status 101). RuntimeFailure: the stop text of a malformed environment setting
  // (the caller reports it as a runtime failure, status 101).
  std::string text;
  // Kind::Run only: texts the caller writes to standard OUTPUT before the run, byte for byte as they stand
  // (no line feed is added: the log-file warning has none).
  std::vector<std::string> warnings;
};

// args: the whole argument list, program path first. env: reads settings (absent or invalid UTF-8: nullopt).
ParseOutcome parse_options(const std::vector<std::string>& args, EnvReader env);

}  // namespace runner
