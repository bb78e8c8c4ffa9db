// The process's own command line, read where it lives rather than handed down from main.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The process's arguments as UTF-8, program path first; empty when they cannot be read.
std::vector<std::string> process_arguments();

}  // namespace platform
