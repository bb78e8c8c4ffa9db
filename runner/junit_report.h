// The JUnit report (experimental, machine-readable): collects, writes the XML declaration at run
// start, stores results and writes the rest of the one-line document at run end. A listing in this
// format is the pretty listing, so it overrides no listing operation. No colour; reads
// `show_output` from the summary.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "runner/report_formatter.h"

namespace runner {

class JunitReport final : public ReportFormatter {
 public:
  explicit JunitReport(OutputStream& out) : out_(out) {}

  static constexpr bool lists_itself = false;

  // Its factory, for a run.
  static std::unique_ptr<ReportFormatter> create(const ReportTarget& target);

  std::error_code on_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override;
  std::error_code on_test_result(const TestDescriptor& descriptor, const TestOutcome& outcome,
                                 std::optional<Duration> duration, std::string_view captured_output,
                                 const RunSummary& summary) override;
  // Writes the document's body and its single line feed; `stored` is emptied as it is written.
  IoResult<bool> on_run_finish(const RunSummary& summary) override;

 private:
  struct StoredResult {
    TestDescriptor descriptor;
    TestOutcome outcome;
    Duration duration{};  // zero when none was measured
    std::string captured_output;
  };

  // Writes one piece of the document, which must hold no line feed.
  std::error_code emit_fragment(std::string_view fragment);

  OutputStream& out_;
  std::deque<StoredResult> stored_;
};

}  // namespace runner
