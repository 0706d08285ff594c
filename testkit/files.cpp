/*
 * Reads, probes and prepares files through descriptors that close themselves. Looking at a missing
 * file gives an empty, false or zero answer, while a failure to write, make or lock one throws
 * with errno's reason. A returned descriptor is what keeps the FIFO's reader or the lock alive, so
 * the caller must hold on to it.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "file_io.h"

namespace sandbox {

std::string read_file(const std::string& path) {
  std::string text;
  const common::unique_fd fd = common::open_file(path.c_str(), O_RDONLY);
  if (fd.valid()) (void)common::read_to_end(fd.get(), &text, common::no_limit);
  return text;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& text, unsigned mode) {
  const common::unique_fd fd = common::open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd.valid() || !common::write_all(fd.get(), text))
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  // The mode passed to open is cut by the umask and ignored for a file that exists; this sets it
  // exactly.
  fchmod(fd.get(), mode);
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

common::unique_fd put_fifo(const std::string& path, bool reader) {
  if ((unlink(path.c_str()) != 0 && errno != ENOENT) || mkfifo(path.c_str(), 0644) != 0)
    throw std::runtime_error("cannot make a FIFO at " + path + ": " + std::strerror(errno));
  if (!reader) return {};
  // Without O_NONBLOCK this open would wait for a writer.
  common::unique_fd end = common::open_file(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (!end.valid()) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return end;
}

common::unique_fd hold_lock_on(const std::string& path) {
  common::unique_fd held = common::open_file(path.c_str(), O_RDONLY | O_CREAT, 0600);
  if (!held.valid() || flock(held.get(), LOCK_EX) != 0)
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
  return held;
}

}  // namespace sandbox
