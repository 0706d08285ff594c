#include <ridorazov.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool is_file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Truncates in place rather than writing a new file and renaming it: a
// process that holds the file open, and an inotify watch on it, go on
// seeing the same file.
int writeValue(std::string path, std::string text, bool truncate) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND),
                0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const char* data = text.data();
  size_t size = text.size();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return -1;
  return 0;
}
