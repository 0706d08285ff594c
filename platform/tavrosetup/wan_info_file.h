// The WAN information file reader shared by the stand-in and the test double.
#ifndef PLATFORM_TAVROSETUP_WAN_INFO_FILE_H
#define PLATFORM_TAVROSETUP_WAN_INFO_FILE_H

#include <tavrosetup.h>

#include <string>

namespace tavrosetup {

constexpr const char* default_wan_info_path = "/etc/networkmanagement/device_info.json";

// Fills `map` with one entry per member of the file's top-level object.
// 0 on success; on failure `map` is left empty and the result is -errno of
// the failed open or read, or -EINVAL for a file that is not a JSON object.
int read_wan_info_file(WanInfoMap& map, const std::string& path);

}  // namespace tavrosetup

#endif
