// The failure text a suite step raises, for tests that check a step's failure report.
#pragma once

#include <optional>
#include <string>

#include "runner/check.h"

namespace test_support {

// Runs `body` and returns the failure text it raised, or nothing when it passed.
template <class Body>
std::optional<std::string> failure_of(Body body) {
  try {
    body();
  } catch (const runner::TestFailure& failure) {
    return failure.text();
  }
  return std::nullopt;
}

}  // namespace test_support
