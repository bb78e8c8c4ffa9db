#include "runner/run_accounting.h"


namespace runner {

std::error_code RunAccounting::run_start(std::size_t count, std::optional<std::uint64_t> seed) {
  // Set before the formatter is called, so the total stands even when the formatter returns an
  // error.
  summary_.total = count;
  return formatter_.on_run_start(count, seed);
}

std::error_code RunAccounting::test_finished(FinishedTest finished) {
  if (auto error = formatter_.on_test_result(finished.descriptor, finished.outcome, finished.duration,
                                             finished.captured_output, summary_)) {
    return error;
  }
  count(std::move(finished));
  return {};
}

void RunAccounting::count(FinishedTest finished) {
  // Made only for the lists that keep it: most results are passes that no list keeps.
  auto entry = [&finished] { return DescribedOutput{finished.descriptor, std::move(finished.captured_output)}; };
  switch (finished.outcome.kind) {
    case TestOutcome::Kind::Passed:
      ++summary_.passed;
      // Only --show-output reads the successes; kept otherwise, they cost a descriptor and an
      // output per passed test for the whole run.
      if (summary_.show_output) summary_.successes.push_back(entry());
      break;
    case TestOutcome::Kind::Ignored:
      ++summary_.ignored;
      summary_.ignores.push_back(entry());
      break;
    case TestOutcome::Kind::Benchmarked:
      ++summary_.measured;
      summary_.metrics.push_back(Metric{std::string(finished.descriptor.name), finished.outcome.bench.median,
                                        finished.outcome.bench.deviation});
      break;
    case TestOutcome::Kind::Failed:
      ++summary_.failed;
      summary_.failures.push_back(entry());
      break;
    case TestOutcome::Kind::FailedWithMessage: {
      ++summary_.failed;
      DescribedOutput noted = entry();
      noted.output += "note: " + finished.outcome.message;
      summary_.failures.push_back(std::move(noted));
      break;
    }
    case TestOutcome::Kind::TimeLimitExceeded:
      ++summary_.failed;
      summary_.time_failures.push_back(entry());
      break;
  }
}

}  // namespace runner
