#include "runner/report_figures.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace runner {

namespace {

// Durations are whole nanoseconds; rounding them in integers keeps exact ties exact, which a
// detour through a binary double would not (0.0125 s is not representable).
std::string format_fixed_seconds(Duration d, int decimals) {
  assert(d.count() >= 0 && "durations come from a monotonic clock");
  const std::uint64_t nanos = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t scale = 1;  // 10^decimals
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const std::uint64_t unit = 1'000'000'000 / scale;
  std::uint64_t quotient = nanos / unit;
  const std::uint64_t remainder = nanos % unit;
  const std::uint64_t half = unit / 2;
  if (remainder > half || (remainder == half && quotient % 2 == 1)) ++quotient;

  std::string fraction = std::to_string(quotient % scale);
  fraction.insert(0, static_cast<std::size_t>(decimals) - fraction.size(), '0');
  return std::to_string(quotient / scale) + "." + fraction + "s";
}

std::string printf_two_decimals(double value, bool zero_pad_to_six) {
  char text[400];  // enough for any finite double in %f form
  const int length = std::snprintf(text, sizeof text, zero_pad_to_six ? "%06.2f" : "%.2f", value);
  assert(length > 0 && static_cast<std::size_t>(length) < sizeof text);
  return std::string(text, static_cast<std::size_t>(length));
}

std::string whole_part_group(double x, double scale, bool pad_to_three) {
  const double whole = std::trunc(x);
  std::string group;
  if (whole < 18446744073709551616.0) {
    group = std::to_string(static_cast<std::uint64_t>(whole) / static_cast<std::uint64_t>(scale));
  } else {  // beyond 64 bits: no benchmark gets here, but keep the text defined
    char text[400];
    const int length = std::snprintf(text, sizeof text, "%.0f", std::floor(whole / scale));
    group.assign(text, static_cast<std::size_t>(std::max(length, 0)));
  }
  if (pad_to_three && group.size() < 3) group.insert(0, 3 - group.size(), '0');
  return group;
}

// Thousands groups from the largest power down; the first group is unpadded, later ones zero-filled.
std::string group_digits(double x) {
  assert(x >= 0 && "benchmark figures are non-negative");
  if (!(x >= 0)) x = 0;
  std::string text;
  bool written = false;
  for (int power : {9, 6, 3, 0}) {
    const double scale = std::pow(10.0, power);
    if (power == 0 || written || x / scale >= 1) {
      if (power > 0) {
        text += whole_part_group(x, scale, written);
        text += ',';
      } else {
        text += printf_two_decimals(x, written);
      }
      written = true;
    }
    x = std::fmod(x, scale);
  }
  return text;
}

}  // namespace

std::string format_test_duration(Duration d) { return format_fixed_seconds(d, 3); }

std::string format_run_duration(Duration d) { return format_fixed_seconds(d, 2); }

std::string format_bench_text(const BenchSummary& bench) {
  std::string median = group_digits(bench.median);
  if (median.size() < 14) median.insert(0, 14 - median.size(), ' ');
  std::string text = median + " ns/iter (+/- " + group_digits(bench.deviation) + ")";
  if (bench.mb_s != 0) text += " = " + std::to_string(bench.mb_s) + " MB/s";
  return text;
}

std::string real_text(double value) {
  std::array<char, 512> buffer{};  // the largest finite double needs 309 digits
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::string seconds_real_text(Duration d) {
  // Whole seconds and the remainder are converted apart, so long durations keep every nanosecond digit.
  constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
  const std::int64_t ns = d.count();
  return real_text(static_cast<double>(ns / nanoseconds_per_second) +
                   static_cast<double>(ns % nanoseconds_per_second) / 1e9);
}

}  // namespace runner
