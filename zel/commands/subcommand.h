// One subcommand of the tool: what the rules that hold for every subcommand need to know of it, its
// usage line and its work. Each lives in its own file here, over the tool's library; the table in
// subcommands.cpp lists them, and the dispatch, the usage text, `zel --help` and the tests that
// cover every subcommand all read it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zel/tool_error.h"

namespace zel {

// What a subcommand reads from standard input. One that reads anything reads it to its end before it
// does anything else: the host (or a sender's shell) writes it, and one that stops early races that
// write.
enum class Input { HookPayload, MessageBody, Nothing };

// Whether a subcommand may change the state directory; a read-only one changes no byte of it.
enum class Access { Writes, ReadsOnly };

// One word of the usage line after the name.
struct Parameter {
  std::string_view word;        // as the usage shows it: "RECEIVER", "--json"
  std::string_view agent_role;  // an agent id, refused as "invalid <role> id"; empty for any other word
  bool optional = false;        // shown in brackets

  bool is_agent_id() const { return !agent_role.empty(); }
};

struct Subcommand {
  std::string_view name;
  std::span<const Parameter> parameters;
  Input input;
  Access access;
  std::string_view summary;  // what it does, in the usage text
  // Does the work, having read its input first (Input); failures are raised as ToolError.
  ExitCode (*run)(const std::vector<std::string>& arguments);
  bool is_hook;  // hooks never fail the host's turn: they report on stderr and exit 0
};

// Every subcommand, in the order the usage lists them.
std::span<const Subcommand* const> subcommands();

// The subcommand named `name`; nullptr when there is none.
const Subcommand* find_subcommand(std::string_view name);

// "deliver RECEIVER SENDER", "status [ID] [--json]".
std::string synopsis(const Subcommand& subcommand);

// "usage: zel deliver RECEIVER SENDER  (the message body on standard input)".
std::string usage_line(const Subcommand& subcommand);

// Refuses the arguments (exit 2) with the subcommand's usage line and, when given, what was wrong.
[[noreturn]] void reject_usage(const Subcommand& subcommand, const std::string& detail = {});

// The tool's usage: every subcommand with its summary, then the options of the tool itself.
std::string usage_text();

// "zel 0.1.0": which build of the tool this is, for a user's report and the host-version matrix.
std::string version_text();

}  // namespace zel
