// The README's hooks block and docs/hooks.json, which the real-host suite writes into each agent's
// project as a user would copy the block: they must be the same text, or the suite tests a wiring
// no user has.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"

namespace {

std::string read_source_file(const std::filesystem::path& relative) {
  auto [text, error] = platform::read_whole_file(std::filesystem::path(SOURCE_ROOT) / relative);
  EXPECT_FALSE(error) << relative << ": " << error.message();
  return text;
}

// The body of the README's ```json block in "Using zel with the host", line feed included.
std::string readme_hooks_block(const std::string& readme) {
  const std::size_t section = readme.find("\n## Using zel with the host\n");
  if (section == std::string::npos) return "(no section \"Using zel with the host\")";
  const std::string fence = "\n```json\n";
  const std::size_t start = readme.find(fence, section);
  if (start == std::string::npos) return "(no json block in the section)";
  const std::size_t end = readme.find("\n```\n", start + fence.size());
  if (end == std::string::npos) return "(the json block is not closed)";
  return readme.substr(start + fence.size(), end + 1 - (start + fence.size()));
}

TEST(ReadmeHooks, TheReadmeBlockIsDocsHooksJson) {
  const std::string file = read_source_file("docs/hooks.json");
  EXPECT_EQ(readme_hooks_block(read_source_file("README.md")), file);
  EXPECT_NE(file.find("\"zel register alice\""), std::string::npos)
      << "the suite replaces the README's example agent id alice; the block must name it once";
}

}  // namespace
