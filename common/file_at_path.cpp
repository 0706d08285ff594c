/*
 * Identifies a file by its device and inode numbers, taken from a descriptor or a path, so that
 * the two can be compared.
 */
#include "file_at_path.h"

#include <sys/stat.h>

namespace common {

bool file_of(int fd, file_id* id, off_t* size) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  *id = {status.st_dev, status.st_ino};
  if (size != nullptr) *size = status.st_size;
  return true;
}

file_id file_at(const std::string& path, off_t* size) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return {};
  if (size != nullptr) *size = status.st_size;
  return {status.st_dev, status.st_ino};
}

bool still_at_path(const std::string& path, const file_id& id, off_t* size) {
  off_t named_size = 0;
  if (file_at(path, &named_size) != id) return false;
  // Written only on a match: after a false the caller's old value still stands.
  if (size != nullptr) *size = named_size;
  return true;
}

}  // namespace common
