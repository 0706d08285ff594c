#include "file_at_path.h"

#include <sys/stat.h>

namespace common {

bool file_of(int fd, FileId* id, off_t* size) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  *id = {status.st_dev, status.st_ino};
  if (size != nullptr) *size = status.st_size;
  return true;
}

bool still_at_path(const std::string& path, const FileId& id, off_t* size) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return false;
  if (FileId{status.st_dev, status.st_ino} != id) return false;
  if (size != nullptr) *size = status.st_size;
  return true;
}

}  // namespace common
