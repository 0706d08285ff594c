#include "wan_info_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "file_io.h"

namespace tavrosetup {
namespace {

// 0 when `st` is a regular file within the bound, else the refusal.
int refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (static_cast<unsigned long long>(st.st_size) > wan_info_size_limit) return -EFBIG;
  return 0;
}

// 0 and the whole file in `text`, or the failure. The path is looked at
// before it is opened, so a device or a FIFO is never opened at all; the
// open descriptor is checked again in case the path changed in between,
// and the read stops at the bound whatever the size said (/proc files
// report 0).
int read_whole_file(const std::string& path, std::string& text) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -errno;
  if (int refused = refusal(st)) return refused;
  const common::unique_fd fd = common::open_file(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) return -errno;
  if (::fstat(fd.get(), &st) != 0) return -errno;
  if (int refused = refusal(st)) return refused;
  if (!common::read_to_end(fd.get(), &text, wan_info_size_limit)) return -errno;
  return text.size() > wan_info_size_limit ? -EFBIG : 0;
}

}  // namespace

bool parse_json(const std::string& text, Json::Value& root, bool fail_if_extra) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = fail_if_extra;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

int parse_wan_info(const std::string& text, wan_info_map& map) {
  map.clear();
  Json::Value root;
  if (!parse_json(text, root, true) || !root.isObject()) return -EINVAL;
  for (const std::string& name : root.getMemberNames()) map.emplace(name, root[name]);
  return 0;
}

int read_wan_info_file(wan_info_map& map, const std::string& path) {
  map.clear();
  std::string text;
  const int result = read_whole_file(path.empty() ? default_wan_info_path : path, text);
  if (result != 0) return result;
  return parse_wan_info(text, map);
}

}  // namespace tavrosetup
