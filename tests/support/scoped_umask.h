// The process's umask set for one scope (POSIX only); children started meanwhile inherit it.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>

namespace test_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

}  // namespace test_support

#endif  // _WIN32
