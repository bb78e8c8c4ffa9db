// A child program for the Windows platform tests: each mode shows one thing the parent checks.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/arguments.h"
#include "platform/console.h"
#include "platform/windows_text.h"

namespace {

void write_out(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// Every entry of our environment block whose name equals `name` ignoring case, one per line.
std::string entries_named(const std::wstring& name) {
  std::string found;
  LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    std::wstring_view view(entry);
    std::size_t equals = view.find(L'=', 1);
    if (equals == name.size() &&
        CompareStringOrdinal(entry, static_cast<int>(equals), name.c_str(), static_cast<int>(name.size()),
                             TRUE) == CSTR_EQUAL)
      found += platform::narrow_utf16_lossy(view) + "\n";
  }
  FreeEnvironmentStringsW(block);
  return found;
}

bool create_marker(const std::string& path) {
  HANDLE file = CreateFileW(platform::widen_utf8(path)->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

}  // namespace

int main() {
  std::vector<std::string> args = platform::process_arguments();
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode != "text-newlines") platform::use_binary_standard_streams();

  if (mode == "echo") {  // stdin to stdout, a note on stderr, then exit code 3
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    write_out(input);
    const std::string note = "read " + std::to_string(input.size()) + " bytes";
    std::fwrite(note.data(), 1, note.size(), stderr);
    return 3;
  }
  if (mode == "exit") {  // the whole 32-bit code, as given in decimal
    ExitProcess(static_cast<UINT>(std::stoul(args.at(2))));
  }
  if (mode == "env") {
    write_out(entries_named(*platform::widen_utf8(args.at(2))));
    return 0;
  }
  if (mode == "args") {  // each argument after the mode, ended by a NUL byte
    for (std::size_t i = 2; i < args.size(); ++i) write_out(args[i] + std::string(1, '\0'));
    return 0;
  }
  if (mode == "flood") {  // N KiB on each of stdout and stderr, interleaved
    const std::string kib(1024, 'o');
    const std::string kie(1024, 'e');
    for (long i = 0, n = std::stol(args.at(2)); i < n; ++i) {
      write_out(kib);
      std::fwrite(kie.data(), 1, kie.size(), stderr);
    }
    return 0;
  }
  if (mode == "flood-then-echo") {  // N KiB on stderr before reading anything, then stdin to stdout
    const std::string kie(1024, 'e');
    for (long i = 0, n = std::stol(args.at(2)); i < n; ++i) std::fwrite(kie.data(), 1, kie.size(), stderr);
    std::fflush(stderr);
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    write_out(input);
    return 0;
  }
  if (mode == "print-then-hang") {  // prints its argument, creates the file named next if any, never ends
    write_out(args.at(2));
    std::fflush(stdout);
    if (args.size() > 3 && !create_marker(args[3])) return 1;
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "marker-after-input") {  // once its input ends: a pause, then creates the file named
    while (std::getchar() != EOF) {
    }
    Sleep(300);
    return create_marker(args.at(2)) ? 0 : 1;
  }
  if (mode == "wait-stdin") {  // lives until its standard input ends
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  if (mode == "terminal") {  // the answer also in the exit code, for a stdout nobody reads
    const bool terminal = platform::stdout_is_terminal();
    write_out(terminal ? "terminal" : "not a terminal");
    return terminal ? 10 : 20;
  }
  if (mode == "attributes") {  // on a non-console stdout: nothing to read, and nothing leaks out
    auto& console = platform::standard_output_console();
    auto attributes = console.read_attributes();
    console.write_attributes(0x0C);
    write_out(attributes ? "console" : "no console");
    console.write_attributes(0x07);
    return 0;
  }
  if (mode == "binary-newlines" || mode == "text-newlines") {
    std::printf("a\nb\n");
    std::fprintf(stderr, "c\n");
    return 0;
  }
  std::fprintf(stderr, "unknown mode '%s'\n", mode.c_str());
  return 2;
}
