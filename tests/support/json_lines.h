// Reads a stream of one-line JSON events, as the runner's JSON format writes it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace test_support {

// Every line of `out`, parsed; a test failure for a stream that does not end with a line feed and
// for each line that is not one JSON object.
inline std::vector<nlohmann::ordered_json> parse_json_lines(const std::string& out) {
  std::vector<nlohmann::ordered_json> events;
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "the event stream does not end with a line feed: " << out;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    try {
      events.push_back(nlohmann::ordered_json::parse(line));
      EXPECT_TRUE(events.back().is_object()) << line;
    } catch (const nlohmann::json::exception& error) {
      ADD_FAILURE() << "not JSON: " << line.substr(0, 300) << "\n" << error.what();
    }
  }
  return events;
}

}  // namespace test_support
