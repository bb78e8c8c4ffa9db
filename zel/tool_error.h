// How a subcommand ends when it cannot do its work.
#pragma once

#include <stdexcept>
#include <string>

namespace zel {

// Process exit codes of the tool.
enum class ExitCode : int { Ok = 0, Failed = 1, Rejected = 2 };

// Ends a subcommand: what failed and why, and whether the caller's input or the tool's own work
// (file system, database, output) is at fault.
class ToolError : public std::runtime_error {
 public:
  ToolError(ExitCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
  ExitCode code() const { return code_; }

 private:
  ExitCode code_;
};

// Raises a ToolError for input the tool refuses (exit code 2).
[[noreturn]] inline void reject(const std::string& why) { throw ToolError(ExitCode::Rejected, why); }

// Raises a ToolError for work the tool could not complete (exit code 1).
[[noreturn]] inline void fail(const std::string& why) { throw ToolError(ExitCode::Failed, why); }

}  // namespace zel
