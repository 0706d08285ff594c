// Exports Setup_debug with C linkage, the name a command slot is looked up by.
#include <halyard.h>

#include <cstring>

extern "C" int Setup_debug(hy_io* io, int /*fd*/) {
  static const char text[] = "answered by the loaded library\n";
  hy_io_realloc(io, 0);
  hy_io_write(io, text, static_cast<int>(std::strlen(text)));
  hy_reply(io);
  return 7;
}
