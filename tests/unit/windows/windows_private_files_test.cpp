// Private directories and files on Windows: their access lists give the current user alone access.
#include <gtest/gtest.h>
// After gtest, which pulls in the C library headers windows.h needs first.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "platform/files.h"
#include "zel/agents.h"
#include "zel/drain.h"
#include "zel/layout.h"

namespace {

namespace fs = std::filesystem;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

std::string current_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  CloseHandle(token);
  LPSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text));
  const std::string sid = text != nullptr ? text : "";
  LocalFree(text);
  return sid;
}

// The entry's access list in security descriptor text form, e.g. "D:P(A;OICI;FA;;;S-1-5-...)".
std::string access_list_text(const fs::path& path) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, nullptr, nullptr, &raw);
  EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  const std::unique_ptr<void, LocalFreer> descriptor(raw);
  LPSTR text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(raw, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  const std::string result = text != nullptr ? text : "";
  LocalFree(text);
  return result;
}

// The trustees of the access list's entries, from its text form "D:...(A;flags;rights;;;TRUSTEE)...".
std::set<std::string> trustees(const std::string& access_list) {
  std::set<std::string> found;
  for (std::size_t end = access_list.find(')'); end != std::string::npos; end = access_list.find(')', end + 1)) {
    const std::size_t start = access_list.rfind(";;;", end);
    if (start != std::string::npos) found.insert(access_list.substr(start + 3, end - start - 3));
  }
  return found;
}

// Real Windows shows exactly the protected owner-only entry given; wine derives the access list
// from the Unix mode it chose from that entry, and adds the system account (SY).
void expect_owner_only(const fs::path& path) {
  const std::string access_list = access_list_text(path);
  std::set<std::string> others = trustees(access_list);
  EXPECT_EQ(others.erase(current_user_sid()), 1u) << path << ": " << access_list;
  others.erase("SY");
  EXPECT_TRUE(others.empty()) << path << ": " << access_list;
}

TEST(PrivateFiles, OnlyTheCurrentUserHasAccessToTheDirectoryAndTheFilesWrittenInIt) {
  auto [directory, error] = platform::create_private_temp_directory(fs::temp_directory_path(), "private-test-");
  ASSERT_FALSE(error) << error.message();
  expect_owner_only(directory);
  ASSERT_FALSE(platform::write_private_file(directory / "file", "bytes"));
  expect_owner_only(directory / "file");
  ASSERT_FALSE(platform::create_private_directory(directory / "inner"));
  expect_owner_only(directory / "inner");
  EXPECT_TRUE(platform::create_private_directory(directory / "inner"));  // already there
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

// The state directory, the perches directory, the perch and its inbox: made by the standard
// library and given mode 0700 instead, each carries other trustees' entries.
TEST(PrivateFiles, EveryDirectoryTheToolMakesToRegisterAnAgentIsTheOwnersAlone) {
  auto [directory, error] = platform::create_private_temp_directory(fs::temp_directory_path(), "private-zel-");
  ASSERT_FALSE(error) << error.message();
  const fs::path state = directory / "state";
  zel::register_agent(state, "alice", "s-alice", zel::SessionStart{"startup", std::nullopt});
  const fs::path perch = zel::perch_path(state, "alice");
  for (const fs::path& made : {state, zel::perches_directory(state), perch, perch / "inbox"}) expect_owner_only(made);
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

}  // namespace
