// The colour terminals behind the console reports, and the choice of one for standard output.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/console.h"
#include "runner/capability_expander.h"
#include "runner/output_stream.h"
#include "runner/terminfo.h"

namespace runner {

// Colours by the escape sequences of a terminfo description.
class TerminfoBackedTerminal final : public ColorTerminal {
 public:
  TerminfoBackedTerminal(OutputStream& out, TerminalDescription description);

  std::error_code write(std::string_view bytes) override;
  std::error_code flush() override;
  // Writes "setaf" for `color` (a bright one falls back to its plain variant on 8 colours).
  IoResult<bool> set_foreground(unsigned color) override;
  // Writes the first of "sgr0", "sgr", "op" that the description has.
  IoResult<bool> reset_colors() override;

  // "colors" when the description has both "setaf" and "setab", else 0.
  unsigned color_count() const { return color_count_; }

 private:
  IoResult<bool> write_capability(const std::string& capability, std::span<const CapabilityValue> parameters);

  OutputStream& out_;
  TerminalDescription description_;
  unsigned color_count_;
  StaticVariables statics_;
};

// Colours by the text attributes of a Windows console, reached through `console`.
class WindowsConsoleTerminal final : public ColorTerminal {
 public:
  // Reads the console's attributes once for the defaults (white on black when there are none).
  WindowsConsoleTerminal(OutputStream& out, platform::ConsoleAttributes& console);

  std::error_code write(std::string_view bytes) override;
  std::error_code flush() override;
  IoResult<bool> set_foreground(unsigned color) override;
  IoResult<bool> reset_colors() override;

  unsigned default_foreground() const { return default_foreground_; }
  unsigned default_background() const { return default_background_; }
  unsigned foreground() const { return foreground_; }
  unsigned background() const { return background_; }

 private:
  void apply();

  OutputStream& out_;
  platform::ConsoleAttributes& console_;
  unsigned default_foreground_;
  unsigned default_background_;
  unsigned foreground_;
  unsigned background_;
};

// The palette colour (0..15) of a 4-bit console colour (blue 1, green 2, red 4, intensity 8).
unsigned console_bits_to_palette(unsigned bits);
// The 4-bit console colour of palette colour `color` (colours above 15 wrap modulo 8, bright).
std::uint16_t palette_to_console_bits(unsigned color);

// The colour terminal for this process's standard output: terminfo when TERM leads to a
// description, else the Windows console on Windows, else none.
std::unique_ptr<ColorTerminal> open_color_terminal();

// The same choice with the environment, output and console injected; a null `console` means the
// platform has no console attributes.
std::unique_ptr<ColorTerminal> open_color_terminal(const TerminfoEnvironment& environment, OutputStream& out,
                                                   platform::ConsoleAttributes* console);

}  // namespace runner
