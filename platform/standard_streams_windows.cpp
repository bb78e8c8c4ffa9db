#include "platform/standard_streams.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace platform {

bool null_device_on_closed_standard_streams() {
  // The C runtime keeps descriptors 0-2 reserved even when the process got no standard handles,
  // so a file opened later never takes one; writes to a missing standard output fail instead.
  return _get_osfhandle(1) < 0;
}

void use_binary_standard_input() {
  // Text mode would turn CR LF into LF and stop at a Ctrl-Z byte inside a message body.
  _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace platform
