// When the watcher may run the compression script. A script that cannot
// shrink the log (a full disk, a script that leaves the file as it is) would
// otherwise run again at every notification, for as long as the IPsec side
// writes: a run that leaves the file above the limit holds the next one
// back until rotation_hold after it ended. Used by the watcher thread only.
#include "ferryd.h"

#include <chrono>

bool rotation_pace::measured(int64_t size, clock::time_point now) {
  if (held_until && now < *held_until) {
    // The run is only noted; a file back under the limit ends the hold.
    due = size > rotate_limit;
    if (!due) held_until.reset();
    return false;
  }
  held_until.reset();
  due = false;
  return size > rotate_limit;
}

void rotation_pace::ran(int64_t size, clock::time_point end) {
  due = false;
  if (size > rotate_limit) {
    held_until = end + rotation_hold;
  } else {
    held_until.reset();
  }
}

int rotation_pace::wait_ms(clock::time_point now) const {
  if (!due || !held_until) return -1;
  if (now >= *held_until) return 0;
  // Rounded up, so the wait never ends before the hold does.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*held_until - now);
  return static_cast<int>(left.count());
}

bool rotation_pace::due_now(clock::time_point now) const {
  return due && held_until && now >= *held_until;
}
