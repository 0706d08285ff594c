// Reading a child's standard output and standard error until the child has
// ended, for ferryd's scripts and the daemon utility library's commands.
//
// A pipe reaches its end only once every process holding its write end has
// closed it, and a child may leave helpers that keep its streams (a
// background job, a daemon it launched, one in a session of its own). So
// the reading ends with the child itself, not with its pipes: once the child
// has ended, standard output is drained until it has been quiet for
// drain_quiet, and for drain_bound at the most, so that neither a helper that
// holds it nor one that writes on and on keeps the caller.
#ifndef COMMON_CHILD_OUTPUT_H
#define COMMON_CHILD_OUTPUT_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "unique_fd.h"

namespace common {

constexpr std::chrono::milliseconds drain_quiet{100};
constexpr std::chrono::milliseconds drain_bound{1000};

// One stream of a child: both ends close-on-exec (the child gets only the
// copy placed on its standard stream), the read end non-blocking.
struct output_pipe {
  unique_fd read_end, write_end;
};
// False, with errno set, when the pipe cannot be made.
bool make_output_pipe(output_pipe& pipe);

// Takes the bytes of one stream as they are read.
using output_sink = std::function<void(const char* data, std::size_t size)>;

// How the end of the child is noticed: through a descriptor that tells it
// (pidfd_open, Linux 5.3 on) where the kernel has one, else by looking at
// intervals that grow to 100 ms. `polling` always looks.
enum class end_notice { best, polling };

// Reads the read ends `out_fd` and `err_fd` (output_pipe's; an invalid one:
// none) of `child`'s standard output and standard error into their sinks as
// the bytes come, both at once, so that a child that fills one pipe never
// stalls, until the child has ended; then drains standard output as above,
// and reads what standard error holds at that moment (the rest is dropped).
// Closes both, reaps the child and returns its wait status, or -1. A sink
// that throws ends the reading: the pipes are closed, the child is waited
// for, and the exception goes on to the caller.
int read_until_ended(pid_t child, unique_fd out_fd, const output_sink& out, unique_fd err_fd,
                     const output_sink& err, end_notice notice = end_notice::best);

}  // namespace common

#endif
