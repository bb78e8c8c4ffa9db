#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool null_device_on_closed_standard_streams() {
  bool output_closed = false;
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    if (descriptor == 1) output_closed = true;
    // open takes the lowest free number, which is this one: the lower ones are open by now.
    const int null_device = open("/dev/null", O_RDWR);
    if (null_device != descriptor && null_device >= 0) close(null_device);
  }
  return output_closed;
}

void use_binary_standard_input() {}

}  // namespace platform
