// Every environment setting of the runner and the suite, read and checked in one place: their
// names, the one decimal reader, and the texts that stop a run when a value is malformed.
#pragma once

#include <cstddef>

#include "runner/records.h"

namespace runner {

inline constexpr const char* test_threads_setting = "RUNNER_TEST_THREADS";
inline constexpr const char* min_stack_setting = "RUNNER_MIN_STACK";

// Reads the process's own environment.
std::optional<std::string> read_environment(const char* name);

// The worker count when --test-threads is absent: RUNNER_TEST_THREADS, else the available parallelism.
std::size_t default_thread_count();
std::size_t default_thread_count(EnvReader env);

// The stack size of test threads: RUNNER_MIN_STACK, else 2 MiB; stops the process (status 101)
// when the setting is not a size a stack can have.
std::size_t test_stack_size(EnvReader env);

}  // namespace runner
