// Help texts printed on standard output without ever holding a request.
//
// Standard output may be a pipe or a FIFO whose reader has stalled, a
// terminal whose output is stopped, a socket (a journal), a file or
// /dev/null. Its open file description is shared with whoever started the
// daemon, so O_NONBLOCK is never set on it: that would leak into the
// parent's shell or supervisor. A pipe, a FIFO or a terminal is opened once
// more through /proc/self/fd/1, which gives a description of the daemon's
// own that may be non-blocking; a socket is sent to with MSG_DONTWAIT; a
// file or a block device never waits for a reader and is written as it is.
// What the output cannot take at once is dropped, and a WARNING record says
// how much.
//
// Threads: any bus thread may print. output_lock guards the choice of the
// descriptor, made at the first print (and again at later ones while a FIFO
// has no reader to open it for); each write is made outside the lock, the
// text and its line feed in one call, so prints of several threads never
// interleave on a pipe (a help text is far below PIPE_BUF).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "file_io.h"
#include "log.h"
#include "socket_io.h"
#include "wmd.h"

namespace {

enum class output_way { unchosen, write, send, own };

std::mutex output_lock;
output_way way = output_way::unchosen;  // guarded by output_lock
int own_fd = -1;          // guarded by output_lock; kept once opened
std::atomic<unsigned long long> dropped_in_all{0};

// Caller holds output_lock.
void choose_way() {
  struct stat status;
  if (::fstat(STDOUT_FILENO, &status) != 0) {
    way = output_way::write;  // nothing there: every write fails at once
  } else if (S_ISSOCK(status.st_mode)) {
    way = output_way::send;
  } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    way = output_way::own;
    // ENXIO: a FIFO without a reader, which the next print asks again.
    own_fd = common::open_file("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY).release();
  } else {
    way = output_way::write;  // a file or a block device: no reader to wait for
  }
}

// The descriptor to print on and how; -1 when there is none for now.
int output(output_way* how) {
  std::lock_guard<std::mutex> hold(output_lock);
  if (way == output_way::unchosen || (way == output_way::own && own_fd < 0)) choose_way();
  *how = way;
  return way == output_way::own ? own_fd : STDOUT_FILENO;
}

// What `fd` takes now of `text` and a line feed, with nothing to allocate.
ssize_t print_once(int fd, output_way how, const char* text, std::size_t size) {
  if (how == output_way::send) {
    common::outgoing_bytes out(text, size, "\n", 1);
    if (common::send_available(fd, &out) != 0) return -1;
    return static_cast<ssize_t>(size + 1 - out.left());
  }
  char line_feed[] = "\n";
  iovec pieces[2] = {{const_cast<char*>(text), size}, {line_feed, 1}};
  ssize_t took;
  do {
    took = ::writev(fd, pieces, 2);
  } while (took < 0 && errno == EINTR);
  return took;
}

}  // namespace

void print_help_text(const char* text) {
  const std::size_t length = std::strlen(text);
  const std::size_t line = length + 1;  // its line feed too
  output_way how = output_way::write;
  const int fd = output(&how);
  const ssize_t took = fd < 0 ? -1 : print_once(fd, how, text, length);
  const std::size_t printed = took > 0 ? static_cast<std::size_t>(took) : 0;
  if (printed == line) return;
  const unsigned long long dropped = line - printed;
  wmd_log::record(wmd_log::warning, "Help print cut short: standard output took ", printed,
                  " of ", line, " bytes; ", dropped_in_all += dropped,
                  " bytes dropped so far.");
}
