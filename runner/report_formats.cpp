/*
 * Keeps a compile-time table of report formats and opens the report for a run or a listing from an
 * entry in it. Opening picks the stream by who will read the output, passes it to the entry's
 * factory in a target, and wraps the resulting formatter in a thread check. The returned setup
 * owns both the terminal, if one opened, and the formatter that writes to it. Lookups and name
 * lists read the same table, so its order is the order users see.
 */
#include "runner/report_formats.h"

#include <cassert>
#include <thread>
#include <utility>

#include "runner/console_text.h"
#include "runner/json_report.h"
#include "runner/junit_report.h"
#include "runner/pretty_report.h"
#include "runner/terminal.h"
#include "runner/terse_report.h"

namespace runner {

namespace {

using enum Readers;
using enum Availability;

// Writes the listings of a format that has none of its own.
using DefaultListingFormat = PrettyReport;

// lists_itself is inherited as true from ReportFormatter, so a format borrows the default listing
// only by redeclaring it false.
template <class Format>
constexpr ReportFormat registered(std::string_view name, std::string_view description, Readers readers,
                                  Availability availability) {
  if constexpr (Format::lists_itself) {
    return {name, description, readers, availability, &Format::create, &Format::create, readers};
  } else {
    // The listing readers describe the borrowed format, not this one: a format for programs would
    // still list for people. This value must change along with DefaultListingFormat if that ever
    // names a format for programs.
    return {name,    description, readers, availability, &Format::create, &DefaultListingFormat::create,
            People};
  }
}

// One line per format.
constexpr ReportFormat registered_formats[] = {
    registered<PrettyReport>("pretty", "Print verbose output", People, Stable),
    registered<TerseReport>("terse", "Display one character per test", People, Stable),
    registered<JsonReport>("json", "Output a json document", Programs, Experimental),
    registered<JunitReport>("junit", "Output a JUnit document", Programs, Experimental),
};

// Hands every event on to the format, asserting first that the thread that opened the report sends
// it: the dispatcher reports, test threads never do, so no format needs a lock.
class DispatchingThreadOnly final : public ReportFormatter {
 public:
  explicit DispatchingThreadOnly(std::unique_ptr<ReportFormatter> format) : format_(std::move(format)) {}

  // Each event needs its own forwarder. One left out would fall back to the base class default,
  // and the wrapped format would silently miss that event.
  std::error_code on_listing_start() override { return checked().on_listing_start(); }
  std::error_code on_test_listed(const TestDescriptor& descriptor, ListedKind kind) override {
    return checked().on_test_listed(descriptor, kind);
  }
  std::error_code on_listing_finish(const ListingSummary& summary) override {
    return checked().on_listing_finish(summary);
  }
  std::error_code on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    return checked().on_run_start(test_count, shuffle_seed);
  }
  std::error_code on_test_start(const TestDescriptor& descriptor) override {
    return checked().on_test_start(descriptor);
  }
  std::error_code on_test_slow(const TestDescriptor& descriptor) override { return checked().on_test_slow(descriptor); }
  std::error_code on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration, std::string_view captured_output,
                                 const RunSummary& summary) override {
    return checked().on_test_result(descriptor, outcome, duration, captured_output, summary);
  }
  IoResult<bool> on_run_finish(const RunSummary& summary) override { return checked().on_run_finish(summary); }

 private:
  // The check is an assert, so builds with NDEBUG forward without it.
  ReportFormatter& checked() const {
    assert(std::this_thread::get_id() == owner_ && "only the dispatching thread reports");
    return *format_;
  }

  std::unique_ptr<ReportFormatter> format_;
  // Taken when the wrapper is constructed, which makes the thread that calls open_run_report or
  // open_listing_report the owner.
  std::thread::id owner_ = std::this_thread::get_id();
};

// People read through the colour terminal whenever one opens (kept in `setup`), also with colour
// off; programs read standard output's plain bytes.
ReportStream open_stream(Readers readers, ReportSetup& setup) {
  // The stream refers to the terminal object itself, so moving the setup leaves the reference
  // valid, but destroying or replacing the terminal does not.
  if (readers == People) setup.terminal = open_color_terminal();
  return setup.terminal ? ReportStream::colored(*setup.terminal) : ReportStream::plain(standard_output());
}

std::unique_ptr<ReportFormatter> dispatching_thread_only(std::unique_ptr<ReportFormatter> format) {
  return std::make_unique<DispatchingThreadOnly>(std::move(format));
}

}  // namespace

std::span<const ReportFormat> report_formats() { return registered_formats; }

// The match is exact and case-sensitive, so "JSON" finds nothing. The pointer leads into the
// static table and stays valid for the whole program.
const ReportFormat* find_report_format(std::string_view name) {
  for (const ReportFormat& format : registered_formats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

std::string report_format_names(std::string_view separator) {
  std::string names;
  for (const ReportFormat& format : registered_formats) {
    if (!names.empty()) names += separator;
    names += format.name;
  }
  return names;
}

std::string report_format_choices() {
  const std::span<const ReportFormat> formats = report_formats();
  std::string text;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    // With four formats, indexes 1 and 2 get a comma and index 3 gets " or ". Two formats would
    // give just "a or b", and one its bare name.
    if (i != 0) text += i + 1 == formats.size() ? " or " : ", ";
    text += formats[i].name;
  }
  return text;
}

ReportSetup open_run_report(const ReportFormat& format, const RunReportRequest& request) {
  ReportSetup setup;
  const bool use_color =
      format.readers == People && color_enabled(request.options.color, request.options.no_capture);
  // open_stream fills setup.terminal as a side effect, so the terminal exists before the factory
  // runs. ReportSetup declares the terminal ahead of the formatter, so the formatter is destroyed
  // first and never outlives its stream.
  const ReportTarget target{open_stream(format.readers, setup), use_color, request.name_width, request.concurrent,
                            request.options.timing};
  setup.formatter = dispatching_thread_only(format.for_run(target));
  return setup;
}

ReportSetup open_listing_report(const ReportFormat& format) {
  ReportSetup setup;
  // Uses listing_readers rather than readers, because the listing may be written by a different
  // format than the run.
  const ReportTarget target = ReportTarget::listing(open_stream(format.listing_readers, setup));
  setup.formatter = dispatching_thread_only(format.for_listing(target));
  return setup;
}

}  // namespace runner
