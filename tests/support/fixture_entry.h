// Table entries for the small fixture suites our tests run as processes.
#pragma once

#include <string_view>

#include "runner/records.h"

namespace test_support {

// An integration test whose name stands at column 4 of `line` in `source_path`.
constexpr runner::TestDescriptor fixture_entry(std::string_view source_path, std::string_view name, unsigned line,
                                               runner::StaticTestFn body) {
  runner::TestDescriptor d;
  d.name = name;
  d.source_path = source_path;
  d.start_line = line;
  d.start_col = 4;
  d.end_line = line;
  d.end_col = 4 + static_cast<unsigned>(name.size());
  d.test_kind = runner::TestKind::Integration;
  d.test_fn = runner::TestFn::static_test(body);
  return d;
}

}  // namespace test_support
