// Detaching a daemon from whoever started it: the steps both daemons take,
// in the order they take them; how the standard streams come back is each
// daemon's own.
#ifndef COMMON_DETACH_H
#define COMMON_DETACH_H

namespace common {

// fork(): the parent ends at once with status 0. The child calls setsid(),
// closes descriptors 0, 1 and 2, has `open_standard_streams` open them
// again (not close-on-exec: children inherit them) and changes its working
// folder to "/", examining none of these results, and returns true. False,
// in the one process there still is, when fork() fails.
bool detach(void (*open_standard_streams)());

}  // namespace common

#endif
