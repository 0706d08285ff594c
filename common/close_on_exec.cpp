#include "close_on_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace common {

void mark_close_on_exec(const std::function<bool(int fd)>& wanted) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || number <= STDERR_FILENO || number == own) continue;
    const int fd = static_cast<int>(number);
    if (!wanted(fd)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

void mark_all_close_on_exec() {
  mark_close_on_exec([](int) { return true; });
}

}  // namespace common
