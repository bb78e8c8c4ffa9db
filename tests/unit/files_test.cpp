// Files opened by path through the platform layer: private files that are never written through a
// link, and whole-file reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/directories.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/state_entries.h"

#ifdef _WIN32
#include <windows.h>
#endif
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

// A path that names one place from everywhere comes back as it is; a relative one is taken from
// the working directory. On Windows that includes the extended-length and device forms, which the
// standard library would resolve against the current drive ("C:\?\C:\tmp").
TEST(AbsolutePath, KeepsWhatIsAbsoluteAndResolvesTheRest) {
  const fs::path here = fs::current_path();
  struct Row {
    fs::path given;
    fs::path expected;
  };
  std::vector<Row> rows = {{fs::path("relative") / "name", here / "relative" / "name"}, {here / "x", here / "x"}};
#ifdef _WIN32
  rows.push_back({L"\\\\?\\Z:\\tmp\\short", L"\\\\?\\Z:\\tmp\\short"});
  rows.push_back({L"\\\\?\\UNC\\server\\share\\tmp", L"\\\\?\\UNC\\server\\share\\tmp"});
  rows.push_back({L"\\\\?\\Z:\\" + std::wstring(330, L'l'), L"\\\\?\\Z:\\" + std::wstring(330, L'l')});
#endif
  for (const Row& row : rows) {
    const auto [absolute, error] = platform::absolute_path(row.given);
    EXPECT_FALSE(error) << row.given << ": " << error.message();
    EXPECT_EQ(absolute.native(), row.expected.native()) << row.given;
  }
}

TEST_F(ScratchDirectory, NewFileHoldsExactlyTheBytesAndReadsBack) {
  const std::string bytes = std::string("line\r\n\0binary\xFF", 14) + std::string(200'000, 'x');
  const fs::path file = directory_ / "new.bin";
  ASSERT_FALSE(platform::write_private_file(file, bytes));
  auto [read_back, error] = platform::read_whole_file(file);
  EXPECT_FALSE(error) << platform::describe(error);
  EXPECT_TRUE(read_back == bytes);
}

// A bounded read of a regular file: the whole file when it fits, exactly the bound when it does not
// (how callers tell a file at their limit from a larger one), and an opening error, never bytes, for
// what is missing or no regular file.
TEST_F(ScratchDirectory, ARegularFileIsReadUpToTheBoundAndAnythingElseGivesItsOpeningError) {
  const std::string large(10'000, 'y');
  ASSERT_FALSE(platform::write_private_file(directory_ / "large", large));
  ASSERT_FALSE(platform::write_private_file(directory_ / "small", "small"));
  ASSERT_FALSE(platform::write_private_file(directory_ / "empty", ""));
  fs::create_directories(directory_ / "directory");
  struct Case {
    const char* name;
    std::size_t most;
    std::string bytes;
    std::errc error;  // std::errc{} for none
  };
  const std::vector<Case> cases = {
      {"large", 1'000'000, large, {}},  // more than one page
      {"large", 10'000, large, {}},     // exactly the bound
      {"large", 9'999, large.substr(0, 9'999), {}},
      {"large", 100, large.substr(0, 100), {}},  // a header's worth
      {"small", 4096, "small", {}},
      {"small", 5, "small", {}},
      {"empty", 4096, "", {}},
      {"missing", 4096, "", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " up to " + std::to_string(c.most));
    const auto read = platform::read_regular_file(directory_ / c.name, c.most);
    if (c.error == std::errc{}) {
      EXPECT_FALSE(read.error) << read.error.message();
    } else {
      EXPECT_EQ(read.error, c.error) << read.error.message();
    }
    EXPECT_FALSE(read.read_failed);
    EXPECT_TRUE(read.bytes == c.bytes) << read.bytes.size() << " bytes";
  }
  // A directory is never read as a file (POSIX says it is no regular file; Windows refuses to open it).
  const auto directory = platform::read_regular_file(directory_ / "directory", 4096);
  EXPECT_TRUE(directory.error);
  EXPECT_TRUE(directory.bytes.empty());
#ifndef _WIN32
  EXPECT_EQ(directory.error, std::errc::not_supported);
  // Neither a link nor a pipe with no writer is read through, and the pipe does not hold the read up.
  fs::create_symlink(directory_ / "small", directory_ / "link");
  ASSERT_EQ(mkfifo((directory_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(platform::read_regular_file(directory_ / "link", 4096).error, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(platform::read_regular_file(directory_ / "pipe", 4096).error, std::errc::not_supported);
#endif
}

// Callers read "nothing there" as empty and any other failure as an error, so the two must differ.
TEST_F(ScratchDirectory, ListingTellsAMissingDirectoryFromAFileAndListsEveryName) {
  ASSERT_FALSE(platform::write_private_file(directory_ / "file", ""));
  ASSERT_FALSE(platform::create_private_directory(directory_ / "inner"));
  ASSERT_FALSE(platform::write_private_file(directory_ / "inner" / ".hidden", ""));

  auto [entries, error] = platform::list_directory(directory_);
  EXPECT_FALSE(error) << platform::describe(error);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{directory_ / "file", directory_ / "inner"}));
  EXPECT_EQ(platform::list_directory(directory_ / "missing").second, std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::list_directory(directory_ / "file").second, std::errc::not_a_directory);

  const platform::TreeRemoval removal = platform::remove_tree(directory_ / "inner");
  EXPECT_FALSE(removal.error) << platform::describe(removal.error);
  EXPECT_EQ(platform::list_directory(directory_ / "inner").second, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(platform::remove_tree(directory_ / "inner").error) << "nothing there is no error";
}

// A tree deeper than the system's path limit (each level with a file beside the next one): a tool
// can build one in its home, and removing the home must not stop at the limit. POSIX: 2,100
// levels, past PATH_MAX; Windows: 300, past MAX_PATH (deeper ones take minutes to build under wine).
TEST_F(ScratchDirectory, RemovesATreeDeeperThanThePathLimit) {
#ifdef _WIN32
  constexpr int depth = 300;
#else
  constexpr int depth = 2100;
#endif
  const fs::path root = directory_ / "deep";
  ASSERT_FALSE(platform::create_private_directory(root));
#ifdef _WIN32
  fs::path level = root;
  for (int i = 0; i < depth; ++i) {
    level /= "d";
    ASSERT_TRUE(CreateDirectoryW(platform::native_path(level).c_str(), nullptr)) << "level " << i;
    ASSERT_FALSE(platform::write_private_file(level / "f", "x")) << "level " << i;
  }
#else
  // Built by descriptor: the path of the deepest level is past PATH_MAX.
  int level = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(level, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(level, "d", 0700), 0) << "level " << i;
    const int file = ::openat(level, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0) << "level " << i;
    ::close(file);
    const int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level);
    level = next;
    ASSERT_GE(level, 0) << "level " << i;
  }
  ::close(level);
#endif
  const platform::TreeRemoval removal = platform::remove_tree(root);
  EXPECT_FALSE(removal.error) << platform::describe(removal.error) << " at a path of "
                              << removal.failed.native().size() << " characters";
  EXPECT_EQ(platform::list_directory(root).second, std::errc::no_such_file_or_directory);
}

TEST_F(ScratchDirectory, MissingFileIsAReadError) {
  auto [bytes, error] = platform::read_whole_file(directory_ / "missing");
  EXPECT_TRUE(error);
  EXPECT_EQ(bytes, "");
}

// A directory held from the top down is the one acted on, whichever directory on its way another
// process swaps for a link elsewhere: on POSIX the swap happens and is not followed; on Windows the
// held directories cannot be renamed at all.
TEST_F(ScratchDirectory, AHeldDirectoryActsInsideItselfWhileItsPathIsSwappedForALink) {
  const fs::path below_top[] = {"perches", "perches/perch", "perches/perch/inbox"};
  for (const fs::path& swapped : below_top) {
    SCOPED_TRACE(swapped.string());
    const fs::path top = directory_ / "state";
    const fs::path outside = directory_ / "outside";
    fs::remove_all(directory_ / "moved");
    for (const auto& root : {top, outside}) {
      fs::remove_all(root);
      fs::create_directories(root / below_top[2]);
      ASSERT_FALSE(platform::write_private_file(root / below_top[2] / "1-a.msg", root == top ? "inside" : "outside"));
    }
    ASSERT_FALSE(platform::write_private_file(outside / below_top[2] / "2-b.msg", "outside only"));

    auto [held, error] = platform::HeldDirectory::open(top);
    for (const auto& step : below_top[2]) {
      ASSERT_FALSE(error) << platform::describe(error);
      std::tie(held, error) = held->open_subdirectory(step);
    }
    ASSERT_FALSE(error) << platform::describe(error);

    std::error_code swap_error;
    fs::rename(top / swapped, directory_ / "moved", swap_error);
#ifdef _WIN32
    EXPECT_TRUE(swap_error) << "a held directory was renamed";
#else
    ASSERT_FALSE(swap_error) << swap_error.message();
    fs::create_directory_symlink(outside / swapped, top / swapped);
#endif

    auto [names, list_error] = held->list();
    EXPECT_FALSE(list_error) << platform::describe(list_error);
    EXPECT_EQ(names, std::vector<fs::path>{"1-a.msg"});
    auto [stream, open_error] = held->open_regular_for_reading("1-a.msg");
    ASSERT_FALSE(open_error) << platform::describe(open_error);
    char text[16] = {};
    text[std::fread(text, 1, sizeof text - 1, stream)] = '\0';
    std::fclose(stream);
    EXPECT_STREQ(text, "inside");
    EXPECT_FALSE(held->rename("1-a.msg", "1-a.msg.aside"));
    EXPECT_FALSE(held->remove_file("1-a.msg.aside"));
    EXPECT_TRUE(fs::exists(outside / below_top[2] / "1-a.msg"));
    EXPECT_FALSE(fs::exists(outside / below_top[2] / "1-a.msg.aside"));
    held.reset();
  }
}

// The last step of a walk is never a link, and a file is not a directory.
TEST_F(ScratchDirectory, AHeldDirectoryOpensNoLinkAndNoFileAsASubdirectory) {
  fs::create_directories(directory_ / "real");
  ASSERT_FALSE(platform::write_private_file(directory_ / "file", ""));
  auto [held, error] = platform::HeldDirectory::open(directory_);
  ASSERT_FALSE(error) << platform::describe(error);
  EXPECT_EQ(held->open_subdirectory("file").second, std::errc::not_a_directory);
  EXPECT_EQ(held->open_subdirectory("missing").second, std::errc::no_such_file_or_directory);
  std::error_code link_error;
  fs::create_directory_symlink(directory_ / "real", directory_ / "link", link_error);
  if (link_error) GTEST_SKIP() << "this system lets the test create no directory link: " << link_error.message();
  EXPECT_EQ(held->open_subdirectory("link").second, std::errc::too_many_symbolic_link_levels);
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
