/*
 * Windows side of driving a child in a pseudo-terminal, where spawn hands back no child and
 * not_supported, and the other operations give fixed answers without touching any state.
 */
#include "platform/pseudo_terminal.h"

namespace platform {

// Empty yet defined here, because the unique_ptr destructor and move operations below need a
// complete type.
struct TerminalChild::State {};

TerminalChild::TerminalChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
TerminalChild::TerminalChild(TerminalChild&&) noexcept = default;
TerminalChild& TerminalChild::operator=(TerminalChild&&) noexcept = default;
TerminalChild::~TerminalChild() = default;

// The interactive programs driven this way run on Linux only.
std::pair<std::optional<TerminalChild>, std::error_code> TerminalChild::spawn(const Command&, int, int) {
  return {std::nullopt, std::make_error_code(std::errc::not_supported)};
}
std::error_code TerminalChild::type(std::string_view) { return std::make_error_code(std::errc::not_supported); }
std::string TerminalChild::drawn() const { return {}; }
std::optional<std::int32_t> TerminalChild::wait_until(std::chrono::steady_clock::time_point) { return std::nullopt; }
void TerminalChild::end_session() {}

}  // namespace platform
