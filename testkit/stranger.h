// Another user of the machine, as the daemons must treat one: uid and gid
// 65534 with no other groups, acting through real programs run under
// setpriv.
#ifndef TESTKIT_STRANGER_H
#define TESTKIT_STRANGER_H

#include <string>
#include <vector>

#include "process.h"

namespace sandbox {

// `argv` as the stranger runs it.
std::vector<std::string> as_stranger(std::vector<std::string> argv);

// Whether the stranger can read the file at `path` (with a real `cat`).
bool stranger_reads(const std::string& path);

// A stranger holding flock(LOCK_EX) on every file of `folder` it can open
// for reading, as long as `holder` runs. `held` names those files.
struct StrangerLocks {
  Process holder;
  std::vector<std::string> held;
};
StrangerLocks hold_locks_as_stranger(const std::string& folder);

}  // namespace sandbox

#endif
