#include "wan_info_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <json/reader.h>

#include <cerrno>
#include <memory>

namespace tavrosetup {
namespace {

// 0 and the whole file in `text`, or -errno.
int read_whole_file(const std::string& path, std::string& text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  char buffer[4096];
  int result = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -errno;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace

int read_wan_info_file(WanInfoMap& map, const std::string& path) {
  map.clear();
  std::string text;
  int result = read_whole_file(path.empty() ? default_wan_info_path : path, text);
  if (result != 0) return result;

  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
      !root.isObject())
    return -EINVAL;

  for (const std::string& name : root.getMemberNames()) map.emplace(name, root[name]);
  return 0;
}

}  // namespace tavrosetup
