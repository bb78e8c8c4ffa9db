// Every event of a run goes through here on its way to the report, and every result is counted
// into the run's summary after the report has seen it.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include "runner/records.h"
#include "runner/report_formatter.h"

namespace runner {

class RunAccounting {
 public:
  RunAccounting(ReportFormatter& formatter, RunSummary& summary) : formatter_(formatter), summary_(summary) {}

  void filtered_out(std::size_t count) { summary_.filtered_out = count; }
  std::error_code run_start(std::size_t count, std::optional<std::uint64_t> seed);
  std::error_code test_start(const TestDescriptor& descriptor) { return formatter_.on_test_start(descriptor); }
  std::error_code test_slow(const TestDescriptor& descriptor) { return formatter_.on_test_slow(descriptor); }
  std::error_code test_finished(FinishedTest finished);

 private:
  void count(FinishedTest finished);

  ReportFormatter& formatter_;
  RunSummary& summary_;
};

}  // namespace runner
