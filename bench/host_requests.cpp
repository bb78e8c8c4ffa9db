// How many model requests the real host needs to bring a 375,000-unit mixed backlog to its
// agent, with one and with four reads a turn, beside the least its 10,000-unit inline limit
// allows with the hooks block's wiring. Prints one line per figure: "CALLS REQUESTS LEAST UNITS".
//   bench_host_requests HOST_PROGRAM ZEL_PROGRAM
// Runs the host against the suite's scripted model on 127.0.0.1, in a network namespace of its
// own where one can be made.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/network_isolation.h"
#include "tests/real_host_account.h"
#include "tests/real_host_model.h"
#include "tests/real_host_scripts.h"
#include "tests/support/backlog.h"
#include "tests/support/shown_messages.h"

namespace {

using test_support::WholeMessage;

constexpr std::size_t backlog_units = 375000;
constexpr std::size_t host_limit = 10000;

// The first whole characters of `text` that take at most `units` UTF-16 units.
std::string first_units(const std::string& text, std::size_t units) {
  std::size_t taken = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto byte = static_cast<unsigned char>(text[end]);
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    const std::size_t cost = length == 4 ? 2 : 1;
    if (taken + cost > units) break;
    taken += cost;
    end += length;
  }
  return text.substr(0, end);
}

// The mixed backlog, repeated with numbered senders, the last message cut so that the whole holds
// `units` UTF-16 units (or one less, where an astral character would not fit).
std::vector<WholeMessage> backlog_of(std::size_t units) {
  std::vector<WholeMessage> backlog;
  std::size_t total = 0;
  for (int round = 0; total < units; ++round) {
    for (auto message : test_support::mixed_backlog()) {
      message.from += "-" + std::to_string(round);
      message.body = first_units(message.body, units - total);
      if (message.body.empty()) return backlog;
      total += test_support::utf16_units(message.body);
      backlog.push_back(std::move(message));
    }
  }
  return backlog;
}

// Whether the hooks block runs `zel hook-check` on `event`.
bool checks_on(const std::string& block, const std::string& event) {
  const std::size_t at = block.find("\"" + event + "\"");
  return at != std::string::npos && block.substr(at, block.find('\n', at) - at).find("zel hook-check") != std::string::npos;
}

// Hook runs that can inject in one round of `calls` tool calls with the hooks block: PreToolUse and
// PostToolUse once per call, PostToolBatch once per round, each where it runs `zel hook-check`.
std::size_t injecting_runs_per_round(int calls) {
  const std::string block = real_host::hooks_settings_for("alice");
  const std::size_t per_call = (checks_on(block, "PreToolUse") ? 1 : 0) + (checks_on(block, "PostToolUse") ? 1 : 0);
  return per_call * static_cast<std::size_t>(calls) + (checks_on(block, "PostToolBatch") ? 1 : 0);
}

// The fewest requests that can show `runs` full runs: the prompt's run reaches the first request,
// then each tool round's runs the next one.
std::size_t least_requests(std::size_t runs, int calls) {
  const std::size_t per_round = injecting_runs_per_round(calls);
  if (runs <= 1 || per_round == 0) return 1;
  return 1 + (runs - 1 + per_round - 1) / per_round;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_host_requests HOST_PROGRAM ZEL_PROGRAM\n");
    return 2;
  }
  const platform::IsolationResult isolation = platform::enter_loopback_only_network();
  if (!isolation.loopback_problem.empty()) {
    std::fprintf(stderr, "bench_host_requests: %s\n", isolation.loopback_problem.c_str());
    return 1;
  }
  const std::vector<WholeMessage> backlog = backlog_of(backlog_units);
  std::size_t units = 0;
  for (const auto& message : backlog) units += test_support::utf16_units(message.body);
  try {
    for (const int calls : {1, 4}) {
      real_host::HostAccount account(real_host::HostProgram{argv[1], {}}, argv[2]);
      real_host::write_notes(account, "alice", calls);
      real_host::ModelEndpoint endpoint(real_host::drain_script(account.project("alice"), real_host::DrainPlan{calls, real_host::turn_cap, -1, {}}));
      account.use_endpoint("alice", endpoint.base_url());
      account.zel({"register", "alice"}, R"({"session_id":"bench-earlier","hook_event_name":"SessionStart","source":"startup"})");
      for (const auto& message : backlog) account.zel({"deliver", "alice", message.from}, message.body);
      const real_host::HostRun run = account.prompt("alice", "Read your notes until no message comes.");
      if (run.exit_code != 0) {
        std::fprintf(stderr, "bench_host_requests: %s\n", run.summary().c_str());
        return 1;
      }
      std::vector<nlohmann::json> bodies;
      for (const auto& request : endpoint.requests()) {
        if (request.kind == real_host::RequestKind::Agent) bodies.push_back(request.body);
      }
      const auto reading = test_support::read_context(test_support::contexts_shown(bodies).back().wrappers);
      const std::string fault = test_support::delivery_fault(reading, backlog);
      if (!fault.empty()) {
        std::fprintf(stderr, "bench_host_requests: the backlog did not arrive whole: %s\n", fault.c_str());
        return 1;
      }
      std::printf("%d %zu %zu %zu\n", calls, bodies.size(), least_requests((units + host_limit - 1) / host_limit, calls), units);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_host_requests: %s\n", failure.what());
    return 1;
  }
}
