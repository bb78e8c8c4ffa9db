// The runner's entry: reads the command line, selects and orders the tests, has the dispatcher run
// them through the chosen report, and decides the exit status.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "runner/dispatcher.h"
#include "runner/judging.h"
#include "runner/output_stream.h"
#include "runner/records.h"
#include "runner/report_formatter.h"
#include "runner/selection.h"
#include "runner/settings.h"
#include "runner/suite.h"
#include "runner/test_descriptor.h"

namespace runner {

// The general entry; `args` starts with the program path. Returns on status 0, else ends the process.
// `tests` is read in place and must outlive the call.
void run_with_args(const std::vector<std::string>& args, TestTable tests, std::optional<EntryOptions> entry_options);

// Runs and reports with the formatter of the format `options.format` names; value: true when no test failed.
IoResult<bool> run_console(const RunOptions& options, TestTable tests);

// Runs the selected tests of `tests` through `formatter`: everything of a run after the formatter is made.
IoResult<bool> execute_run(const RunOptions& options, TestTable tests, ReportFormatter& formatter,
                           const DispatchSettings& settings);

// Writes the listing of the selected tests through `formatter` (and the log file, when one is asked for).
std::error_code execute_listing(const RunOptions& options, TestTable tests,
                                ReportFormatter& formatter);

}  // namespace runner
