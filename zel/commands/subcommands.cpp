// The table of the tool's subcommands, one line each, and what is made from it: the lookup, the
// usage lines and text, the version.
#include <algorithm>

#include "zel/commands/subcommand.h"

namespace zel {

// A const object at namespace scope has internal linkage unless declared extern, so without these
// declarations the table could not name objects defined in other files.
extern const Subcommand hook_check_command, hook_idle_command, deliver_command, register_command, unregister_command,
    status_command;

namespace {

// Holds only addresses, so it is a compile-time constant and does not depend on the order in which
// files initialise their objects.
constexpr const Subcommand* table[] = {
    &hook_check_command,
    &hook_idle_command,
    &deliver_command,
    &register_command,
    &unregister_command,
    &status_command,
};

// Where the summaries start in the usage text.
constexpr std::size_t summary_column = 24;

std::string usage_entry(std::string synopsis, std::string_view summary) {
  // Pads to the column but keeps at least one space: a 20-character synopsis grows to 24, one of
  // 30 to 31.
  synopsis.resize(std::max(synopsis.size() + 1, summary_column), ' ');
  return "  " + synopsis + std::string(summary) + "\n";
}

std::string_view input_note(Input input) {
  switch (input) {
    case Input::HookPayload: return "  (the host's hook payload on standard input)";
    case Input::MessageBody: return "  (the message body on standard input)";
    case Input::Nothing: return "";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const Subcommand* const> subcommands() { return table; }

const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand* subcommand : table) {
    if (subcommand->name == name) return subcommand;
  }
  return nullptr;
}

std::string synopsis(const Subcommand& subcommand) {
  std::string text(subcommand.name);
  for (const Parameter& parameter : subcommand.parameters) {
    // Copied because + does not join a literal to a string_view.
    const std::string word(parameter.word);
    text += " " + (parameter.optional ? "[" + word + "]" : word);
  }
  return text;
}

std::string usage_line(const Subcommand& subcommand) {
  return "usage: zel " + synopsis(subcommand) + std::string(input_note(subcommand.input));
}

void reject_usage(const Subcommand& subcommand, const std::string& detail) {
  // This function is declared [[noreturn]], so reject must never return here.
  reject(usage_line(subcommand) + (detail.empty() ? "" : " (" + detail + ")"));
}

std::string usage_text() {
  std::string text = "usage: zel <subcommand>\n";
  for (const Subcommand* subcommand : table) text += usage_entry(synopsis(*subcommand), subcommand->summary);
  text += "options:\n";
  text += usage_entry("--help", "print this text");
  text += usage_entry("--version", "print which zel this is");
  return text;
}

// Adjacent literals are joined at compile time, so ZEL_VERSION must expand to a string literal.
std::string version_text() { return "zel " ZEL_VERSION; }

}  // namespace zel
