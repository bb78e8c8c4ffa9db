// Recognising an MSYS or Cygwin terminal emulator's pipe by its name.
#include <gtest/gtest.h>

#include "platform/terminal_pipe.h"

namespace {

TEST(TerminalPipeName, OnlyMasterEndsOfEmulatorPtyPipesCount) {
  const std::pair<const char*, bool> cases[] = {
      {"\\msys-1888ae32e00d56aa-pty0-to-master", true},
      {"\\msys-1888ae32e00d56aa-pty0-from-master", true},
      {"\\cygwin-e022582115c10879-pty4-from-master", true},
      {"\\cygwin-e022582115c10879-pty4-to-master", true},
      {"\\msys-1888ae32e00d56aa-pty0-to-slave", false},        // wrong end
      {"\\msys-1888ae32e00d56aa-echoloop-to-master", false},   // no pty
      {"msys-1888ae32e00d56aa-pty0-to-master", false},         // no leading backslash
      {"\\mingw-1888ae32e00d56aa-pty0-to-master", false},      // another prefix
      {"\\msys-1888ae32e00d56aa-pty0-to-master-x", false},     // must end there
      {"\\Device\\NamedPipe\\msys-1-pty0-to-master", false},   // full device path is not the name
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(platform::names_pseudo_terminal_pipe(name), expected) << name;
  }
}

}  // namespace
