// The words every report format uses for an outcome and for a listed entry's kind, mapped from the
// runner's records in this one place; each format only lays them out.
#pragma once

#include <optional>
#include <string_view>

#include "runner/records.h"
#include "runner/report_formatter.h"

namespace runner {

enum class Verdict { Ok, Failed, Ignored, Bench };

// An outcome as the reports name it.
struct OutcomeText {
  Verdict verdict = Verdict::Ok;
  std::string_view word;                    // "ok", "failed", "ignored" or "bench"
  std::string_view reason;                  // "time limit exceeded" for a time-limit failure, else empty
  std::optional<std::string_view> message;  // a failure's message, or an ignored test's reason
};

// Views into `descriptor` and `outcome`, which must outlive the result.
OutcomeText outcome_text(const TestDescriptor& descriptor, const TestOutcome& outcome);

// "test" or "benchmark".
std::string_view listed_kind_word(ListedKind kind);

}  // namespace runner
