// The floor of a hook run: a tiny statically linked program that reads its standard input to the
// end and exits 0, started with the same three pipes and the same input as the tool.
#include <unistd.h>

int main() {
  char buffer[4096];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
