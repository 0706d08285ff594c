#include <ridorazov.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.h"

bool is_file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Truncates in place rather than writing a new file and renaming it: a
// process that holds the file open, and an inotify watch on it, go on
// seeing the same file.
int writeValue(std::string path, std::string text, bool truncate) {
  common::unique_fd fd = common::open_file(
      path.c_str(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), 0644);
  if (!fd.valid() || !common::write_all(fd.get(), text)) return -1;
  // A file system may tell of a failed write only now.
  if (fd.close() != 0 && errno != EINTR) return -1;
  return 0;
}
