/*
 * Walks /proc/self/fd once per call and hands each descriptor number to a callback, which either
 * sets FD_CLOEXEC or counts.
 */
#include "close_on_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace common {
namespace {

// Calls `each(fd)` for every descriptor open now but the walker's own; false
// when /proc cannot be read.
template <class Each>
bool for_each_open(Each each) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // The entries "." and ".." hold no digits and are passed over here; `own` is open only for the
    // walk itself.
    if (*end != '\0' || end == entry->d_name || number == own) continue;
    each(static_cast<int>(number));
  }
  closedir(dir);
  return true;
}

}  // namespace

void mark_close_on_exec(const std::function<bool(int fd)>& wanted) {
  for_each_open([&wanted](int fd) {
    if (fd <= STDERR_FILENO || !wanted(fd)) return;
    const int flags = fcntl(fd, F_GETFD);
    // The flags are read first so that the others are kept; a descriptor closed since it was
    // listed gives -1 and is passed over.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  });
}

void mark_all_close_on_exec() {
  mark_close_on_exec([](int) { return true; });
}

std::size_t count_open_descriptors(std::size_t unknown) {
  std::size_t count = 0;
  return for_each_open([&count](int) { ++count; }) ? count : unknown;
}

}  // namespace common
