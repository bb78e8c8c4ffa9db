// Files opened by path through the platform layer: private files that are never written through a
// link, and whole-file reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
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
#endif

}  // namespace
