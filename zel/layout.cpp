#include "zel/layout.h"

#include <optional>
#include <string>

#include "platform/console.h"
#include "zel/file_ops.h"
#include "zel/tool_error.h"
#include "zel/utf8.h"

namespace zel {
namespace {

std::optional<std::string> non_empty_variable(const char* name) {
  auto value = platform::environment_variable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

bool is_safe_agent_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // ':' would name a drive or an alternate data stream on Windows.
  if (id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return is_valid_utf8(id);
}

std::filesystem::path state_directory() {
  if (auto qim_home = non_empty_variable("QIM_HOME")) return path_from_utf8(*qim_home);
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto home = non_empty_variable(name)) return path_from_utf8(*home) / ".qim";
  }
  reject("cannot locate the state directory: QIM_HOME, HOME and USERPROFILE are all unset");
}

std::filesystem::path perches_directory(const std::filesystem::path& state) {
  return state / perches_directory_name;
}

std::filesystem::path perch_path(const std::filesystem::path& state, std::string_view agent_id) {
  if (!is_safe_agent_id(agent_id)) {
    reject("invalid agent id " + json_quoted(agent_id) + ": an agent id must be one plain path component");
  }
  return perches_directory(state) / path_from_utf8(agent_id);
}

bool is_registered_perch(const std::filesystem::path& perch) {
  std::error_code error;
  return std::filesystem::is_regular_file(perch / info_record_name, error) &&
         std::filesystem::exists(perch / ready_marker_name, error);
}

}  // namespace zel
