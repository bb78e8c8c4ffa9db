// The network namespace the real-host suite runs in: after entering it, this process sees only a
// loopback interface, and that loopback is up (a server on 127.0.0.1 is reachable). Each test runs
// in a process of its own, so the namespace ends with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/network_isolation.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
TEST(NetworkIsolation, IsNotOfferedOnWindows) {
  const auto result = platform::enter_loopback_only_network();
  EXPECT_EQ(result.isolation, platform::NetworkIsolation::None);
  EXPECT_NE(platform::describe(result).find("no namespace"), std::string::npos);
}
#else
std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (auto* entry = list; entry->if_index != 0; ++entry) names.push_back(entry->if_name);
    ::if_freenameindex(list);
  }
  return names;
}

TEST(NetworkIsolation, OnlyAnUpLoopbackIsLeft) {
  const auto result = platform::enter_loopback_only_network();
  if (result.isolation == platform::NetworkIsolation::None) GTEST_SKIP() << platform::describe(result);
  ASSERT_EQ(result.loopback_problem, "");
  EXPECT_EQ(interface_names(), std::vector<std::string>{"lo"});
  // A listener on 127.0.0.1 takes a connection: the loopback is up.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(client);
  ::close(listener);
}
#endif

}  // namespace
