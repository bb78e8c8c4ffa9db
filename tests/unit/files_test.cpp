// Files opened by path through the platform layer: private files that are never written through a
// link, and whole-file reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#endif

namespace {

namespace fs = std::filesystem;

class ScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("files-test-" + std::to_string(platform::current_process_id()));
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }
  fs::path directory_;
};

TEST_F(ScratchDirectory, NewFileHoldsExactlyTheBytesAndReadsBack) {
  const std::string bytes = std::string("line\r\n\0binary\xFF", 14) + std::string(200'000, 'x');
  const fs::path file = directory_ / "new.bin";
  ASSERT_FALSE(platform::write_private_file(file, bytes));
  auto [read_back, error] = platform::read_whole_file(file);
  EXPECT_FALSE(error) << platform::describe(error);
  EXPECT_TRUE(read_back == bytes);
}

TEST_F(ScratchDirectory, MissingFileIsAReadError) {
  auto [bytes, error] = platform::read_whole_file(directory_ / "missing");
  EXPECT_TRUE(error);
  EXPECT_EQ(bytes, "");
}

#ifndef _WIN32
// A link planted at the name, to an existing file or to none, is refused and nothing is written.
TEST_F(ScratchDirectory, ALinkAtTheNameIsRefused) {
  const fs::path target = directory_ / "target";
  ASSERT_FALSE(platform::write_private_file(target, "target"));
  fs::create_symlink(target, directory_ / "to-existing");
  fs::create_symlink(directory_ / "absent", directory_ / "to-absent");

  EXPECT_EQ(platform::write_private_file(directory_ / "to-existing", "planted"),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::write_private_file(directory_ / "to-absent", "planted"),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::read_whole_file(target).first, "target");
  EXPECT_FALSE(fs::exists(directory_ / "absent"));
}

TEST_F(ScratchDirectory, NewFileIsPrivateWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  const auto error = platform::write_private_file(directory_ / "private", "x");
  ::umask(previous);
  ASSERT_FALSE(error);
  struct stat status {};
  ASSERT_EQ(::stat((directory_ / "private").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

void interrupt_nothing(int) {}

// A write into a pipe that its reader drains slowly, with signals arriving all the while, is
// interrupted again and again (EINTR, or a short count); every byte still arrives, in order.
TEST_F(ScratchDirectory, AnInterruptedWriteIsRetriedUntilEveryByteIsWritten) {
  struct sigaction interrupting {};
  interrupting.sa_handler = &interrupt_nothing;  // no SA_RESTART: a blocked write returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

  const fs::path pipe = directory_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string bytes;
  for (int n = 0; bytes.size() < 4 * 1024 * 1024; ++n) bytes += std::to_string(n) + ",";

  const pthread_t writer = ::pthread_self();
  std::atomic<bool> writing{true};
  std::string received;
  std::thread reader([&] {
    const int descriptor = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return;
    char buffer[16 * 1024];
    for (;;) {
      // The first signal cuts a write short; the second finds the next write blocked on a full pipe
      // with nothing written yet, which fails with EINTR.
      for (int signal = 0; signal < 2 && writing.load(); ++signal) {
        ::pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
      if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::close(descriptor);
  });
  const std::error_code error = platform::write_private_file(pipe, bytes);
  writing = false;
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_FALSE(error) << platform::describe(error);
  ASSERT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

// A write the device refuses is an error, not something to try forever.
TEST_F(ScratchDirectory, AWriteTheDeviceRefusesIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  EXPECT_EQ(platform::write_private_file("/dev/full", "no room for this"), std::errc::no_space_on_device);
}
#endif

}  // namespace
