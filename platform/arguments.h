// The process's own command line, read where it lives rather than handed down from main.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The process's arguments as UTF-8, program path first; empty when they cannot be read.
std::vector<std::string> process_arguments();

// The same for a program that has main's arguments: on POSIX they are the arguments exactly, so
// they are taken as they are; on Windows main's are in the ANSI code page, so they are read anew.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace platform
