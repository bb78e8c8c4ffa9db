// Creates the report formatter a run or a listing writes through, with the stream it writes to.
#pragma once

#include <cstddef>
#include <memory>

#include "runner/output_stream.h"
#include "runner/records.h"
#include "runner/report_formatter.h"

namespace runner {

// Owns the colour terminal (when one was opened) for as long as the formatter writes to it.
struct ReportSetup {
  std::unique_ptr<ColorTerminal> terminal;
  std::unique_ptr<ReportFormatter> formatter;
};

// The formatter `options.format` chooses for a run.
ReportSetup make_run_report(const RunOptions& options, std::size_t name_width, bool concurrent);

// The formatter for a listing: never coloured; junit lists in the pretty form.
ReportSetup make_listing_report(const RunOptions& options);

}  // namespace runner
