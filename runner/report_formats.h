// The registry of report formats: each is registered here once, by its --format name, with its
// description and what it is; the usage text, the --format checks and error, the warnings'
// destination, where a report writes and the choice of formatter all read this table, so nothing
// else lists the formats.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runner/report_formatter.h"

namespace runner {

// Who reads a format. A report for people writes through the colour terminal when one opens; a
// report for programs writes plainly to standard output, and the runner's warnings then go to
// standard error, so that none lands inside the report.
enum class Readers { People, Programs };
// Experimental formats are accepted only with the experimental options open (-Z unstable-options).
enum class Availability { Stable, Experimental };

using ReportFactory = std::unique_ptr<ReportFormatter> (*)(const ReportTarget& target);

struct ReportFormat {
  std::string_view name;         // the value of --format
  std::string_view description;  // its line in the usage text
  Readers readers = Readers::People;
  Availability availability = Availability::Stable;
  ReportFactory for_run = nullptr;
  ReportFactory for_listing = nullptr;  // the format's own, or the default format's
  Readers listing_readers = Readers::People;  // of the format that writes its listings

  bool machine_readable() const { return readers == Readers::Programs; }
  bool experimental() const { return availability == Availability::Experimental; }
};

// Every format, in the order the usage text names them.
std::span<const ReportFormat> report_formats();

// The format registered under `name`; nullptr when there is none.
const ReportFormat* find_report_format(std::string_view name);

// The registered names joined: "pretty|terse|json|junit" for a separator "|".
std::string report_format_names(std::string_view separator);

// The registered names as a sentence lists them: "pretty, terse, json or junit".
std::string report_format_choices();

// The report of a run in `format`, writing where its readers want it. Only the thread that opens it
// may report through it (asserted).
ReportSetup open_run_report(const ReportFormat& format, const RunReportRequest& request);

// The report of a listing in `format` (never coloured), on the same terms.
ReportSetup open_listing_report(const ReportFormat& format);

}  // namespace runner
