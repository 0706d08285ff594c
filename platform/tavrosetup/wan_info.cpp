// The stand-in reads the WAN information file as it is.
#include <tavrosetup.h>

#include "wan_info_file.h"

int get_available_wan_info(wan_info_map& map, const std::string& path, int /*flags*/) {
  return tavrosetup::read_wan_info_file(map, path);
}
