/*
 * Picks the report formatter for a run or a listing and returns it in a ReportSetup. The console
 * forms take their stream from console_stream, which may also put a colour terminal into the
 * setup; the JSON and JUnit forms write to standard_output() and leave the terminal null. The
 * caller must keep the setup alive while it reports.
 */
#include "runner/formatter_factory.h"

#include "runner/console_report.h"
#include "runner/machine_report.h"
#include "runner/terminal.h"

namespace runner {

namespace {

// The console forms write through a colour terminal whenever one can be opened, also with colour off.
ReportStream console_stream(ReportSetup& setup) {
  // The terminal goes into the setup before the stream refers to it. Returning the setup moves
  // only the owning pointer, so the terminal's address, and with it the stream, stays valid.
  setup.terminal = open_color_terminal();
  return setup.terminal ? ReportStream::colored(*setup.terminal) : ReportStream::plain(standard_output());
}

}  // namespace

ReportSetup make_run_report(const RunOptions& options, std::size_t name_width, bool concurrent) {
  ReportSetup setup;
  bool use_color = color_enabled(options.color, options.no_capture);
  switch (options.format) {
    case OutputFormat::Terse:
      setup.formatter = std::make_unique<TerseReport>(console_stream(setup), use_color, name_width, concurrent);
      break;
    case OutputFormat::Pretty:
      setup.formatter =
          std::make_unique<PrettyReport>(console_stream(setup), use_color, name_width, concurrent, options.timing);
      break;
    case OutputFormat::Json:
      setup.formatter = std::make_unique<JsonReport>(standard_output());
      break;
    case OutputFormat::Junit:
      setup.formatter = std::make_unique<JunitReport>(standard_output());
      break;
  }
  return setup;
}

ReportSetup make_listing_report(const RunOptions& options) {
  ReportSetup setup;
  if (options.format == OutputFormat::Terse) {
    setup.formatter = std::make_unique<TerseReport>(console_stream(setup), false, 0, false);
  } else if (options.format == OutputFormat::Json) {
    setup.formatter = std::make_unique<JsonReport>(standard_output());
  } else {
    setup.formatter = std::make_unique<PrettyReport>(console_stream(setup), false, 0, false, std::nullopt);
  }
  return setup;
}

}  // namespace runner
