// Colour terminals: escape sequences from a terminfo description, or Windows console attributes.
#include "runner/terminal.h"

#include <array>

namespace runner {

namespace {

// The palette has 16 colours: 0 to 7 are the plain ones, and adding bright_offset gives the bright
// variant of each.
constexpr unsigned plain_color_count = 8;
constexpr unsigned bright_offset = 8;
constexpr unsigned white = 7;
constexpr unsigned black = 0;

// Console colour bits are blue 1, green 2, red 4; the palette orders red 1, green 2, blue 4.
// Swapping red and blue is its own inverse, so one table maps both ways.
constexpr std::array<unsigned, 8> swap_red_blue = {0, 4, 2, 6, 1, 5, 3, 7};

// Zero stands for "no colours", and set_foreground then refuses every colour. A missing, zero or
// negative "colors" ends up the same way as a missing capability.
unsigned color_count_of(const TerminalDescription& description) {
  if (!description.string_capability("setaf") || !description.string_capability("setab")) return 0;
  auto colors = description.number("colors");
  return colors && *colors > 0 ? static_cast<unsigned>(*colors) : 0;
}

}  // namespace

// The count is taken from the member description_, not from the parameter, which has been moved
// from by then. This needs description_ to stay declared before color_count_ in the class.
TerminfoBackedTerminal::TerminfoBackedTerminal(OutputStream& out, TerminalDescription description)
    : out_(out), description_(std::move(description)), color_count_(color_count_of(description_)) {}

std::error_code TerminfoBackedTerminal::write(std::string_view bytes) { return out_.write(bytes); }

std::error_code TerminfoBackedTerminal::flush() { return out_.flush(); }

// With 8 colours, 9 becomes 1 and is written, while 20 is refused; with 16 colours, 9 stays 9. A
// refused colour gives false with no error, as it is not an output failure.
IoResult<bool> TerminfoBackedTerminal::set_foreground(unsigned color) {
  if (color >= color_count_ && color >= bright_offset && color < 2 * bright_offset) color -= bright_offset;
  if (color >= color_count_) return {false, {}};
  // color_count_ comes from a 32-bit signed number, so every colour below it fits one.
  std::array<CapabilityValue, 1> parameters = {static_cast<std::int32_t>(color)};
  // The dereference relies on color_count_of: a count above 0 means "setaf" is present.
  return write_capability(*description_.string_capability("setaf"), parameters);
}

IoResult<bool> TerminfoBackedTerminal::reset_colors() {
  for (auto name : {"sgr0", "sgr", "op"}) {
    if (const auto* capability = description_.string_capability(name)) return write_capability(*capability, {});
  }
  return {false, {}};
}

// Expands first and writes afterwards, so a capability that cannot be expanded leaves no partial
// sequence in the output. Either failure gives false together with its error.
IoResult<bool> TerminfoBackedTerminal::write_capability(const std::string& capability,
                                                        std::span<const CapabilityValue> parameters) {
  auto expansion = expand_capability(capability, parameters, statics_);
  if (!expansion) return {false, expansion.error};
  if (auto error = out_.write(expansion.bytes)) return {false, error};
  return {true, {}};
}

// Console bits 12 are red 4 plus intensity 8: the table maps 4 to 1, and the offset makes it
// palette colour 9. Bits above the fourth are ignored.
unsigned console_bits_to_palette(unsigned bits) {
  return swap_red_blue[bits & 7u] + ((bits & 8u) != 0 ? bright_offset : 0);
}

std::uint16_t palette_to_console_bits(unsigned color) {
  return static_cast<std::uint16_t>(swap_red_blue[color % plain_color_count] + (color >= bright_offset ? 8u : 0u));
}

WindowsConsoleTerminal::WindowsConsoleTerminal(OutputStream& out, platform::ConsoleAttributes& console)
    : out_(out), console_(console), default_foreground_(white), default_background_(black) {
  // The low four bits are the foreground and the next four the background. Nothing is written to
  // the console here; the first change of colour does that.
  if (auto attributes = console_.read_attributes()) {
    default_foreground_ = console_bits_to_palette(*attributes & 0xFu);
    default_background_ = console_bits_to_palette((*attributes >> 4) & 0xFu);
  }
  foreground_ = default_foreground_;
  background_ = default_background_;
}

std::error_code WindowsConsoleTerminal::write(std::string_view bytes) { return out_.write(bytes); }

std::error_code WindowsConsoleTerminal::flush() { return out_.flush(); }

IoResult<bool> WindowsConsoleTerminal::set_foreground(unsigned color) {
  foreground_ = color;
  apply();
  return {true, {}};
}

IoResult<bool> WindowsConsoleTerminal::reset_colors() {
  foreground_ = default_foreground_;
  background_ = default_background_;
  apply();
  return {true, {}};
}

void WindowsConsoleTerminal::apply() {
  // Text already written must keep the old colours; a failed flush cannot be helped here.
  (void)out_.flush();
  // The background moves up into the second group of four bits. Palette foreground 9 on background
  // 0 gives 12 + 16 * 0 = 12.
  console_.write_attributes(
      static_cast<std::uint16_t>(palette_to_console_bits(foreground_) + 16 * palette_to_console_bits(background_)));
}

// A terminfo description wins even when a console is given. The terminal keeps references to `out`
// and `console`, so both must outlive it.
std::unique_ptr<ColorTerminal> open_color_terminal(const TerminfoEnvironment& environment, OutputStream& out,
                                                   platform::ConsoleAttributes* console) {
  if (auto description = load_terminal_description(environment)) {
    return std::make_unique<TerminfoBackedTerminal>(out, std::move(*description));
  }
  if (console) return std::make_unique<WindowsConsoleTerminal>(out, *console);
  return nullptr;
}

std::unique_ptr<ColorTerminal> open_color_terminal() {
  platform::ConsoleAttributes* console =
      platform::console_attributes_supported ? &platform::standard_output_console() : nullptr;
  return open_color_terminal(TerminfoEnvironment::from_process(), standard_output(), console);
}

}  // namespace runner
