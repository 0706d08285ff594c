// Whether a path still names the file a log descriptor writes. Rotation tools
// move a log away, operators remove it: a writer that asks at every record
// notices at the next one and starts a new file at the path, instead of
// filling a file nobody can reach any more.
#ifndef COMMON_FILE_AT_PATH_H
#define COMMON_FILE_AT_PATH_H

#include <sys/types.h>

#include <string>

namespace common {

// Which file a descriptor is open on.
struct file_id {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const file_id& other) const { return dev == other.dev && ino == other.ino; }
  bool operator!=(const file_id& other) const { return !(*this == other); }
};

// The file `fd` is open on, with its size when `size` is not null; false
// when fstat fails.
bool file_of(int fd, file_id* id, off_t* size = nullptr);

// The file `path` names now (one stat); none ({}) when it names nothing.
file_id file_at(const std::string& path, off_t* size = nullptr);

// Whether `path` names the file `id` now (one stat), with that file's size
// when `size` is not null; false once the file was moved away or removed,
// or when the path names another file.
bool still_at_path(const std::string& path, const file_id& id, off_t* size = nullptr);

}  // namespace common

#endif
