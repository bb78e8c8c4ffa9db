// N trivial tests registered with GoogleTest at start-up (one class, N registrations), for the
// same comparison as our generated tables without compiling N test classes.
//
// usage: bench_gtest_trivial N [GoogleTest flags]
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class TrivialTest : public testing::Test {
 public:
  void TestBody() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  char name[32];
  for (long index = 0; index < count; ++index) {
    std::snprintf(name, sizeof name, "case_%07ld", index);
    testing::RegisterTest("Bench", name, nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new TrivialTest; });
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
