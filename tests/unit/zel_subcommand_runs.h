// Runs of each subcommand made from its line in the tool's table (zel/commands/subcommands.cpp), so
// that a test covering every subcommand covers a new one the moment its line exists, with no list
// of its own to fall behind. For the tests that link the table (zel_commands).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "zel/commands/subcommand.h"

namespace zel_tests {

// One run of a subcommand: what it is given and what it reads.
struct SubcommandRun {
  const zel::Subcommand* subcommand = nullptr;
  std::vector<std::string> args;  // the subcommand's name first
  std::string input;
};

// What a run gives a subcommand: `agent_id` for each agent id it takes, none of its optional other
// words, on standard input the hook payload or a message body ("never stored"), whichever it reads.
struct RunMaterial {
  std::string agent_id;
  std::string hook_payload;
};

// The agent id parameter at `parameter` given `id` instead.
struct Probe {
  std::size_t parameter = 0;
  std::string id;
};

inline SubcommandRun run_of(const zel::Subcommand& subcommand, const RunMaterial& material,
                            const std::optional<Probe>& probe = std::nullopt) {
  SubcommandRun run{&subcommand, {std::string(subcommand.name)}, {}};
  for (std::size_t i = 0; i < subcommand.parameters.size(); ++i) {
    const zel::Parameter& parameter = subcommand.parameters[i];
    if (parameter.is_agent_id()) {
      run.args.push_back(probe && probe->parameter == i ? probe->id : material.agent_id);
    } else if (!parameter.optional) {
      ADD_FAILURE() << subcommand.name << " takes " << parameter.word << ", which these runs cannot fill in yet";
    }
  }
  switch (subcommand.input) {
    case zel::Input::HookPayload: run.input = material.hook_payload; break;
    case zel::Input::MessageBody: run.input = "never stored"; break;
    case zel::Input::Nothing: break;
  }
  return run;
}

// One run of every subcommand.
inline std::vector<SubcommandRun> runs_of_every_subcommand(const RunMaterial& material) {
  std::vector<SubcommandRun> runs;
  for (const zel::Subcommand* subcommand : zel::subcommands()) runs.push_back(run_of(*subcommand, material));
  return runs;
}

// One run for each agent id any subcommand takes, that id being `probed_id`; with the role its
// refusal names ("agent", "receiver", "sender").
struct ProbedIdRun {
  SubcommandRun run;
  std::string role;
};

inline std::vector<ProbedIdRun> runs_probing_every_agent_id(const RunMaterial& material, const std::string& probed_id) {
  std::vector<ProbedIdRun> runs;
  for (const zel::Subcommand* subcommand : zel::subcommands()) {
    for (std::size_t i = 0; i < subcommand->parameters.size(); ++i) {
      if (!subcommand->parameters[i].is_agent_id()) continue;
      runs.push_back({run_of(*subcommand, material, Probe{i, probed_id}),
                      std::string(subcommand->parameters[i].agent_role)});
    }
  }
  return runs;
}

}  // namespace zel_tests
