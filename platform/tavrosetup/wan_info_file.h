// The WAN information file reader shared by the stand-in and the test double.
#ifndef PLATFORM_TAVROSETUP_WAN_INFO_FILE_H
#define PLATFORM_TAVROSETUP_WAN_INFO_FILE_H

#include <tavrosetup.h>

#include <cstddef>
#include <string>

namespace tavrosetup {

constexpr const char* default_wan_info_path = "/etc/networkmanagement/device_info.json";

// A device's file is a few KB; anything past this is not one, and is refused
// unread rather than held in memory.
constexpr std::size_t wan_info_size_limit = 1024 * 1024;

// Fills `map` with one entry per member of the file's top-level object.
// 0 on success; on failure `map` is left empty and the result is -errno of
// the failed open or read, -EINVAL for something that is not a regular file
// or not a JSON object, or -EFBIG for a file over wan_info_size_limit.
int read_wan_info_file(wan_info_map& map, const std::string& path);

// The parsing half: `text` as the file's content. 0, or -EINVAL with `map`
// left empty.
int parse_wan_info(const std::string& text, wan_info_map& map);

// Parses `text` as the library's JSON files are parsed (the control file of
// the test double too): false for text that is not JSON, and also where
// jsoncpp raises instead (a nesting deeper than its limit). With
// fail_if_extra, text after the value is refused.
bool parse_json(const std::string& text, Json::Value& root, bool fail_if_extra);

}  // namespace tavrosetup

#endif
