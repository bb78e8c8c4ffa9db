#include "zel/file_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "zel/tool_error.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace zel {
namespace {

std::string describe(const std::error_code& error) {
  return error.message() + " (code " + std::to_string(error.value()) + ")";
}

std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> distribution;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", distribution(device));
  return text;
}

}  // namespace

void use_binary_standard_input() {
#ifdef _WIN32
  // Text mode would turn CR LF into LF and stop at a Ctrl-Z byte inside a message body.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
}

InputBytes read_standard_input(std::size_t keep_limit) {
  InputBytes input;
  char buffer[65536];
  for (;;) {
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, stdin);
    const std::size_t room = keep_limit - input.bytes.size();
    input.bytes.append(buffer, count < room ? count : room);
    if (count > room) input.truncated = true;
    if (count < sizeof buffer) break;
  }
  if (std::ferror(stdin)) fail(std::string("cannot read standard input: ") + std::strerror(errno));
  return input;
}

bool write_standard_output(std::string_view bytes) {
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  return std::fflush(stdout) == 0 && written;
}

void report(std::string_view text) {
  std::string line = "zel: ";
  line.append(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

FileRead read_file(const std::filesystem::path& file, std::size_t limit) {
  FileRead result;
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return result;
  if (error) {
    result.error = "cannot inspect " + utf8_from_path(file) + ": " + describe(error);
    return result;
  }
  if (!std::filesystem::is_regular_file(status)) {
    result.error = utf8_from_path(file) + " is not a regular file";
    return result;
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    result.error = "cannot open " + utf8_from_path(file) + ": " + std::strerror(errno);
    return result;
  }
  std::string bytes;
  char buffer[65536];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(stream.gcount()));
    if (bytes.size() > limit) {
      result.error = utf8_from_path(file) + " is larger than " + std::to_string(limit) + " bytes";
      return result;
    }
  }
  if (stream.bad()) {
    result.error = "cannot read " + utf8_from_path(file);
    return result;
  }
  result.bytes = std::move(bytes);
  return result;
}

void write_file_atomically(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path temporary = file;
  // A unique name per writer, so concurrent writers never share a half-written temporary file.
  temporary += "." + random_suffix() + ".tmp";
  {
    std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.close();
    if (!stream) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      fail("cannot write " + utf8_from_path(temporary));
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    fail("cannot replace " + utf8_from_path(file) + ": " + describe(error));
  }
}

void create_marker_file(const std::filesystem::path& file) {
  std::error_code error;
  if (std::filesystem::exists(file, error)) return;
  std::ofstream stream(file, std::ios::binary | std::ios::app);
  stream.close();
  if (!stream) fail("cannot create " + utf8_from_path(file));
}

void remove_file_if_present(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::remove(file, error);
  if (error) fail("cannot remove " + utf8_from_path(file) + ": " + describe(error));
}

}  // namespace zel
