#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>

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
  fchmod(fd.get(), mode);
}

}  // namespace sandbox
