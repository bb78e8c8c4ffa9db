/*
 * Keeps the report formats in one constant table and answers from it: the whole table as a span,
 * one row by name, or the names joined. Each row pairs its texts with the functions that build the
 * report for a run and for a listing.
 */
#include "runner/report_formats.h"

#include "runner/json_report.h"
#include "runner/junit_report.h"
#include "runner/pretty_report.h"
#include "runner/terse_report.h"

namespace runner {

namespace {

using enum Readers;
using enum Availability;

// One line per format; a listing in junit is the pretty listing.
constexpr ReportFormat registered_formats[] = {
    {"pretty", "Print verbose output", People, Stable, &PrettyReport::for_run, &PrettyReport::for_listing},
    {"terse", "Display one character per test", People, Stable, &TerseReport::for_run, &TerseReport::for_listing},
    {"json", "Output a json document", Programs, Experimental, &JsonReport::for_run, &JsonReport::for_listing},
    {"junit", "Output a JUnit document", Programs, Experimental, &JunitReport::for_run, &PrettyReport::for_listing},
};

}  // namespace

std::span<const ReportFormat> report_formats() { return registered_formats; }

// The match is exact and case-sensitive. The pointer stays valid for the whole program, because
// the table is static.
const ReportFormat* find_report_format(std::string_view name) {
  for (const ReportFormat& format : registered_formats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

std::string report_format_names(std::string_view separator) {
  std::string names;
  for (const ReportFormat& format : registered_formats) {
    // With ", " the first pass adds "pretty" and the second ", terse", so no separator leads or
    // trails.
    if (!names.empty()) names += separator;
    names += format.name;
  }
  return names;
}

}  // namespace runner
