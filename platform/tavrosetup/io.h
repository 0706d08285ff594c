// The I/O helpers of the WAN link library (stand-in and test double): every
// call retried on EINTR, every descriptor close-on-exec.
#ifndef PLATFORM_TAVROSETUP_IO_H
#define PLATFORM_TAVROSETUP_IO_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tavrosetup {

// open(2) with O_CLOEXEC added; -1 with errno set on failure.
int open_file(const std::string& path, int flags, mode_t mode = 0);

// Writes all `size` bytes. False on an error (errno set), after a partial
// write of what fit.
bool write_all(int fd, const char* data, std::size_t size);

// Appends what `fd` holds up to end of file to `text`, but stops once
// `text` has grown past `limit` bytes. 0, or -errno of the failed read.
int read_up_to(int fd, std::string& text, std::size_t limit);

}  // namespace tavrosetup

#endif
