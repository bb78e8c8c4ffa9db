// The registry of report formats: each is registered here once, by its --format name, with its
// description and what it is; the usage text, the --format checks, the warnings' destination and
// the choice of formatter all read this table, so nothing else lists the formats.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "runner/report_formatter.h"

namespace runner {

// Who reads a format. A report for programs is machine-readable: the runner's warnings then go to
// standard error, so that none lands inside the report.
enum class Readers { People, Programs };
// Experimental formats are accepted only with the experimental options open (-Z unstable-options).
enum class Availability { Stable, Experimental };

struct ReportFormat {
  std::string_view name;         // the value of --format
  std::string_view description;  // its line in the usage text
  Readers readers = Readers::People;
  Availability availability = Availability::Stable;
  ReportSetup (*for_run)(const RunReportRequest& request) = nullptr;
  ReportSetup (*for_listing)() = nullptr;  // a listing is never coloured

  bool machine_readable() const { return readers == Readers::Programs; }
  bool experimental() const { return availability == Availability::Experimental; }
};

// Every format, in the order the usage text names them.
std::span<const ReportFormat> report_formats();

// The format registered under `name`; nullptr when there is none.
const ReportFormat* find_report_format(std::string_view name);

// The registered names joined: "pretty|terse|json|junit" for a separator "|".
std::string report_format_names(std::string_view separator);

}  // namespace runner
