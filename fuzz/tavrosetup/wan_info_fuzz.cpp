// The WAN information file reader of the stand-in, its parsing half: each
// input is the whole file. A file refused leaves the map empty with a
// negative code; what is taken can be used as JSON. (Reading the file
// itself is bounded before anything is parsed; its tests cover it.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wan_info_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  wan_info_map map;
  map["stale"] = 1;
  const int result = tavrosetup::parse_wan_info(text, map);
  if (result != 0) {
    if (result > 0 || !map.empty()) std::abort();
    return 0;
  }
  for (const auto& entry : map) (void)entry.second.toStyledString();
  return 0;
}
