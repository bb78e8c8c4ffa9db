// A tool with an injected fault: it takes the hook payload and exits 0 like zel, but drains nothing.
#include "platform/console.h"

#include <cstdio>

int main() {
  platform::use_binary_standard_streams();
  while (std::getchar() != EOF) {
  }
  return 0;
}
