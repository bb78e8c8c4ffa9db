// Reads compiled terminfo files named one per line on standard input and prints, for each, one
// JSON line: the parsed description and the expansions of a few capabilities with a spread of
// parameters. The parity script compares these lines with the system's terminal library.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/capability_expander.h"
#include "runner/terminfo.h"

namespace {

using Json = nlohmann::ordered_json;
using Parameters = std::vector<std::int32_t>;

std::string to_hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0xF];
  }
  return hex;
}

std::vector<std::pair<std::string, Parameters>> expansion_cases() {
  std::vector<std::pair<std::string, Parameters>> cases;
  for (std::string name : {"setaf", "setab"}) {
    for (std::int32_t color : {0, 1, 7, 8, 9, 15, 16, 88, 255}) cases.push_back({name, {color}});
  }
  for (Parameters position : {Parameters{0, 0}, {5, 10}, {23, 79}, {99, 199}}) cases.push_back({"cup", position});
  cases.push_back({"sgr", Parameters(9, 0)});
  for (std::size_t index = 0; index < 9; ++index) {
    Parameters single(9, 0);
    single[index] = 1;
    cases.push_back({"sgr", single});
  }
  cases.push_back({"sgr", Parameters(9, 1)});
  cases.push_back({"sgr", {1, 0, 1, 0, 1, 0, 1, 0, 1}});
  cases.push_back({"sgr", {0, 1, 0, 1, 0, 1, 0, 1, 0}});
  cases.push_back({"sgr0", {}});
  return cases;
}

Json describe(const runner::TerminalDescription& description) {
  Json entry;
  std::string names;
  for (const auto& name : description.names) names += (names.empty() ? "" : "|") + name;
  entry["names"] = names;
  entry["booleans"] = Json::object();
  for (const auto& [name, flag] : description.booleans) entry["booleans"][name] = flag ? 1 : 0;
  entry["numbers"] = Json::object();
  for (const auto& [name, value] : description.numbers) entry["numbers"][name] = value;
  entry["strings"] = Json::object();
  for (const auto& [name, value] : description.strings) entry["strings"][name] = to_hex(value);

  // One set of static variables per entry, as a terminal keeps them across its expansions.
  runner::StaticVariables statics;
  entry["expansions"] = Json::array();
  for (const auto& [name, parameters] : expansion_cases()) {
    const std::string* capability = description.string_capability(name);
    if (!capability) continue;
    std::vector<runner::CapabilityValue> values(parameters.begin(), parameters.end());
    auto expansion = runner::expand_capability(*capability, values, statics);
    Json item{{"capability", name}, {"parameters", parameters}};
    if (expansion) {
      item["result"] = to_hex(expansion.bytes);
    } else {
      item["error"] = expansion.error.message();
    }
    entry["expansions"].push_back(item);
  }
  return entry;
}

}  // namespace

int main() {
  std::string path;
  while (std::getline(std::cin, path)) {
    auto parsed = runner::read_terminfo_file(path);
    Json line = parsed.description ? describe(*parsed.description) : Json{{"error", parsed.error}};
    line["path"] = path;
    std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  }
  return 0;
}
