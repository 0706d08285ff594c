// Plain descriptor I/O for all our code: each call retried when a signal
// interrupts it, each descriptor opened close-on-exec. Sockets that must
// never block or raise SIGPIPE use socket_io.h.
#ifndef COMMON_FILE_IO_H
#define COMMON_FILE_IO_H

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace common {

// open(2) with O_CLOEXEC added; holds nothing, with errno set, on failure.
unique_fd open_file(const char* path, int flags, mode_t mode = 0);

// One read(2) or write(2): the bytes it moved (0 at the end of a file), or
// -1 with errno set.
ssize_t read_some(int fd, void* buffer, std::size_t size);
ssize_t write_some(int fd, const void* data, std::size_t size);

// flock(2) with `operation` (LOCK_EX, LOCK_NB...): 0, or -1 with errno set
// (EWOULDBLOCK: LOCK_NB and another holds it).
int lock_file(int fd, int operation);

// All of `text`. False, with errno set, on a failure or a write that moved
// nothing (EIO); what fit before it stays written.
bool write_all(int fd, std::string_view text);

// No bound on what read_to_end() takes.
inline constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

// Appends what `fd` holds up to its end to *text, but stops once *text holds
// more than `limit` bytes, so that a caller tells a source past its bound by
// the size. False, with errno set, when a read fails; what came before stays
// appended.
bool read_to_end(int fd, std::string* text, std::size_t limit);

}  // namespace common

#endif
