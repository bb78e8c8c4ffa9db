#include "platform/process.h"

namespace platform {

std::string describe(const std::error_code& error) {
  std::string text = error.message();
  // Windows messages end in CR LF; a description is always followed by our own text.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text + " (code " + std::to_string(error.value()) + ")";
}

}  // namespace platform
