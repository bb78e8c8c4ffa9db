// Where report bytes go: a plain byte stream, optionally able to colour the words it writes.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace runner {

template <class T>
struct IoResult {
  T value{};
  std::error_code error;
  explicit operator bool() const { return !error; }
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::error_code write(std::string_view bytes) = 0;
  virtual std::error_code flush() = 0;
};

// An output stream over standard output that can also set the foreground colour (0..15) and reset it.
class ColorTerminal : public OutputStream {
 public:
  // value: whether the request took effect on this terminal.
  virtual IoResult<bool> set_foreground(unsigned color) = 0;
  virtual IoResult<bool> reset_colors() = 0;
};

// Collects everything written; what unit tests render reports into.
class StringOutputStream final : public OutputStream {
 public:
  std::error_code write(std::string_view bytes) override { text_.append(bytes); return {}; }
  std::error_code flush() override { return {}; }
  const std::string& text() const { return text_; }
 private:
  std::string text_;
};

// The destination of every report byte: a colour terminal when one was opened, else a plain stream.
struct ReportStream {
  OutputStream& out;
  ColorTerminal* terminal = nullptr;  // non-null exactly when `out` is this terminal

  static ReportStream plain(OutputStream& stream) { return {stream, nullptr}; }
  static ReportStream colored(ColorTerminal& term) { return {term, &term}; }
};

// Process standard output, written after the C stream's bytes so that test output passed through
// (--no-capture) and report bytes keep their order. What is written waits for the next flush.
OutputStream& standard_output();

// Writes out what standard_output() holds, then the C stream's bytes: for the ways out of the
// process that skip the reports' own flushes.
void flush_standard_output() noexcept;

}  // namespace runner
