// The floor of a hook run: a tiny statically linked program that reads its standard input to the
// end and exits 0, started with the same three pipes and the same input as the tool. Given a file,
// it is the durable floor as well: it appends its input to that file and syncs it once, the least
// any program must do before it acknowledges a message.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const int log = argc > 1 ? open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  if (argc > 1 && log < 0) return 1;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
    if (log >= 0 && write(log, buffer, static_cast<size_t>(got)) != got) return 1;
  }
  if (log >= 0 && fdatasync(log) != 0) return 1;
  return 0;
}
