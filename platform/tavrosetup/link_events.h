// Changes of the network devices, as the kernel announces them.
#ifndef PLATFORM_TAVROSETUP_LINK_EVENTS_H
#define PLATFORM_TAVROSETUP_LINK_EVENTS_H

#include <cstdint>

namespace tavrosetup {

// A number that changes whenever a device was added, removed or changed
// (its ports and lower devices included) since the last call; always a new
// number when changes cannot be followed. Any thread.
std::uint64_t link_generation();

}  // namespace tavrosetup

#endif
