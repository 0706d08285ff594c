// One walker of a process's open descriptors: for those it did not open
// itself with O_CLOEXEC (what it was started with, and what a library opened
// in its own way), and for how many it holds.
#ifndef COMMON_CLOSE_ON_EXEC_H
#define COMMON_CLOSE_ON_EXEC_H

#include <cstddef>
#include <functional>

namespace common {

// Marks close-on-exec every open descriptor above standard error for which
// `wanted(fd)` holds. A descriptor is only touched when it is wanted, so
// that `wanted` may pick a few among those other threads hold.
void mark_close_on_exec(const std::function<bool(int fd)>& wanted);

// The same for every descriptor above standard error.
void mark_all_close_on_exec();

// How many descriptors the process has open now (the walker's own left
// out); `unknown` when /proc cannot be read.
std::size_t count_open_descriptors(std::size_t unknown);

}  // namespace common

#endif
