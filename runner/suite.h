// The runner's public face: what a suite includes, and all it needs. A suite writes each case as a
// function that fails through the checks, describes it in a TestDescriptor (integration_test lists
// the fields a case sets), puts the descriptors in a table and hands it to run_static_tests from
// main. Everything else under runner/ is the runner's own.
#pragma once

#include <exception>
#include <functional>
#include <span>
#include <thread>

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

// Work a case runs on a second thread while its own goes on, to make two things overlap (two tool
// runs racing). The work shares the case's abandonment (current_test_abandoned answers for the
// case there too); a failure thrown inside it is rethrown by join, on the case's thread. A case
// keeps its checks on its own thread: a report written from the second one is not in its output.
class WorkBesideTest {
 public:
  explicit WorkBesideTest(std::function<void()> work);
  WorkBesideTest(const WorkBesideTest&) = delete;
  WorkBesideTest& operator=(const WorkBesideTest&) = delete;
  ~WorkBesideTest();  // waits for the work; a failure not taken by join is dropped

  // Waits for the work to end; rethrows what it threw.
  void join();

 private:
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace runner
