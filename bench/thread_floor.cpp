// The floor of a thread-per-test design: for each of N tests, start a named thread that does
// nothing, join it, and write one result line to standard output with one write.
//
// usage: bench_thread_floor N
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  char name[32];
  for (long index = 0; index < count; ++index) {
    std::snprintf(name, sizeof name, "bench_case_%07ld", index);
    std::thread worker([&name] { pthread_setname_np(pthread_self(), std::string(name, 15).c_str()); });
    worker.join();
    const std::string line = std::string("test ") + name + " ... ok\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  return 0;
}
