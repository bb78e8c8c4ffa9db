// `zel status [ID] [--json]`: for a person debugging their agents, the agents of the state
// directory and one agent's pending messages (ID's, else the one ZEL_SESSION_ID resolves to).
// Read-only: it changes no byte of the state directory, and reads no standard input (it is run
// by hand, where standard input is the terminal).
#include <chrono>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "zel/agents.h"
#include "zel/clock.h"
#include "zel/commands/subcommand.h"
#include "zel/file_ops.h"
#include "zel/layout.h"
#include "zel/pending.h"
#include "zel/utf8.h"

namespace zel {

// Gathers a snapshot of the state directory and prints it once, as text or as one line of JSON.
// The arguments are parsed first, then the agents are listed, one agent is chosen and its pending
// messages are read. Both renderers receive the same four values and return a string, so nothing
// is printed until every lookup has succeeded.
extern const Subcommand status_command;

namespace {

using Json = nlohmann::ordered_json;

constexpr Parameter parameters[] = {{"ID", "agent", true}, {"--json", "", true}};

struct Request {
  std::optional<std::string> agent_id;
  bool json = false;
};

// Takes the id and the flag in either order, each at most once: "bob --json" and "--json bob" are
// equal, while a second "--json" or a second id falls through to the usage error.
Request parse_arguments(const std::vector<std::string>& arguments) {
  Request request;
  for (const auto& argument : arguments) {
    if (argument == "--json" && !request.json) {
      request.json = true;
    } else if (!argument.starts_with("--") && !request.agent_id) {
      request.agent_id = argument;
    } else {
      reject_usage(status_command, "unexpected argument " + json_quoted(argument));
    }
  }
  return request;
}

// The agent whose messages are shown: ID, else ZEL_SESSION_ID's agent; nullopt when neither is given.
std::optional<std::string> chosen_agent(const std::filesystem::path& state, const Request& request) {
  // An id given by hand wins over the environment variable, which is then not consulted.
  if (request.agent_id) {
    check_agent_id(*request.agent_id);
    // Called for its rejection alone; the returned path is dropped and run builds it again from
    // the id.
    known_perch_of(state, *request.agent_id, "no agent");
    return request.agent_id;
  }
  const auto session = platform::environment_variable("ZEL_SESSION_ID");
  // A variable set to nothing counts as unset, which leads to a listing without a pending section
  // instead of an error.
  if (!session || session->empty()) return std::nullopt;
  // The read-only lookup is needed here because find_agent_for_session writes its answer back to
  // the cache.
  auto agent = find_agent_for_session_read_only(state, *session);
  if (!agent) reject("no agent is registered for session " + json_quoted(*session) + " (ZEL_SESSION_ID)");
  return agent;
}

// Seconds since the Unix epoch as UTC, "YYYY-MM-DD hh:mm:ss".
std::string utc_text(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds(seconds)};
  // Rounding down to the day leaves a remainder from 0 up to 24 hours, even before 1970. For
  // example, 90061 seconds gives day 1 and a remainder of 3661, printed as 1970-01-02 01:01:01
  // UTC.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text;
}

// Keeps "no agent chosen" apart from "nothing pending": the first gives null for both "agent" and
// "pending", the second gives the agent's id and an empty array.
Json as_json(const std::filesystem::path& state, const std::vector<AgentListing>& agents,
             const std::optional<std::string>& agent, const std::vector<PendingMessage>& pending) {
  Json listed = Json::array();
  for (const auto& entry : agents) {
    // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
    // every entry becomes an object and not a nested array.
    listed.push_back({{"id", entry.id},
                      {"registered", entry.registered},
                      {"session_id", entry.record ? Json(entry.record->session_id) : Json(nullptr)}});
  }
  Json messages = Json::array();
  for (const auto& message : pending) {
    messages.push_back({{"from", message.from_id},
                        {"size", message.size},
                        {"arrived_at", message.arrived_at},
                        {"parts_printed", message.parts_printed},
                        {"part_count", message.part_count},
                        {"in_inbox", message.in_inbox}});
  }
  // Null here matches the case in which as_text prints no warning line.
  const auto open_to_others = state_directory_open_to_others(state);
  return Json{{"state_directory", utf8_from_path(state)},
              {"state_directory_open_to_others", open_to_others ? Json(*open_to_others) : Json(nullptr)},
              {"agents", listed},
              {"agent", agent ? Json(*agent) : Json(nullptr)},
              {"pending", agent ? messages : Json(nullptr)}};
}

std::string as_text(const std::filesystem::path& state, const std::vector<AgentListing>& agents,
                    const std::optional<std::string>& agent, const std::vector<PendingMessage>& pending) {
  std::string text = "state directory: " + utf8_from_path(state) + "\n";
  // Said here because a hook's standard error, where the hooks report it, reaches nobody.
  if (const auto open_to_others = state_directory_open_to_others(state)) {
    text += "warning: " + wide_state_directory_notice(state, *open_to_others) + "\n";
  }
  text += "agents: " + std::to_string(agents.size()) + "\n";
  for (const auto& entry : agents) {
    text += "  " + json_quoted(entry.id) + (entry.registered ? " registered" : " not registered");
    text += entry.record ? ", session " + json_quoted(entry.record->session_id) : ", no info record";
    text += "\n";
  }
  // Without a chosen agent the text ends after the listing, so a reader does not mistake it for an
  // agent with 0 messages.
  if (!agent) return text;
  text += "pending for " + json_quoted(*agent) + ": " + std::to_string(pending.size()) + "\n";
  for (const auto& message : pending) {
    text += "  from " + json_quoted(message.from_id) + ", " + std::to_string(message.size) + " bytes, arrived " +
            utc_text(message.arrived_at);
    // A part count of zero leaves the progress out; 2 parts printed of 5 reads ", parts 2 of 5
    // printed".
    if (message.part_count > 0) {
      text += ", parts " + std::to_string(message.parts_printed) + " of " + std::to_string(message.part_count) +
              " printed";
    }
    if (message.in_inbox) text += ", in the inbox";
    text += "\n";
  }
  return text;
}

ExitCode run(const std::vector<std::string>& arguments) {
  const Request request = parse_arguments(arguments);
  const auto state = existing_state_directory();
  const auto agents = list_agents(state);
  const auto agent = chosen_agent(state, request);
  // The current time is passed in, and with no agent chosen no perch is read and the list is
  // empty.
  const auto pending = agent ? read_pending(perch_path(state, *agent), unix_seconds()) : std::vector<PendingMessage>();
  const std::string output =
      request.json ? as_json(state, agents, agent, pending).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"
                   : as_text(state, agents, agent, pending);
  // A failed write becomes an error, so a script reading the output does not take a cut-off report
  // for a complete one.
  if (!write_standard_output(output)) fail("cannot write to standard output");
  return ExitCode::Ok;
}

}  // namespace

// The extern declaration at the top gives this constant external linkage, which a namespace-scope
// const lacks by default, and lets parse_arguments name it before it is defined.
const Subcommand status_command{"status", parameters, Input::Nothing, Access::ReadsOnly,
                                "show the agents and one agent's pending messages", run, false};

}  // namespace zel
