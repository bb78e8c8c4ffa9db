#include "platform/arguments.h"

#include "platform/files.h"

namespace platform {

std::vector<std::string> process_arguments() {
  // Linux keeps the arguments NUL-separated here, exactly as the process received them.
  auto [bytes, error] = read_whole_file("/proc/self/cmdline");
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    arguments.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return arguments;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
