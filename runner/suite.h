// The runner's public face: what a suite includes, and all it needs. A suite writes each case as a
// function that fails through the checks, describes it in a TestDescriptor (integration_test lists
// the fields a case sets), puts the descriptors in a table and hands it to run_static_tests from
// main. Everything else under runner/ is the runner's own.
#pragma once

#include <span>

#include "runner/check.h"            // the checks a case body fails through
#include "runner/escaping.h"         // to_valid_utf8, for texts a case quotes from a child's output
#include "runner/test_descriptor.h"  // a case's static description

namespace runner {

// The run entry: runs the table with the process's arguments. Returns only when the run succeeded
// or help was shown; otherwise ends the process with status 101.
void run_static_tests(std::span<const TestDescriptor* const> table);

// True once the run has given up on the test running on the calling thread (a fail-fast stop): the
// case should end what it started (child processes above all) and return, so that it leaves nothing
// behind. False on a thread that runs no test.
bool current_test_abandoned() noexcept;

}  // namespace runner
