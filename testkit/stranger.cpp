/*
 * Runs commands as an unprivileged user by putting setpriv in front of them, and starts a Python
 * script that takes file locks as that user. The script reports through its captured output: one
 * path per lock, then a ready line that hold_locks_as_stranger polls for before it collects the
 * paths.
 */
#include "stranger.h"

#include <sstream>

#include "fail.h"
#include "wait_until.h"

namespace sandbox {
namespace {

// Prints each file it holds, then "ready", then holds them for good.
const char* const lock_holder = R"PY(
import fcntl, os, sys, time
held = []
for name in sorted(os.listdir(sys.argv[1])):
    path = os.path.join(sys.argv[1], name)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        continue
    held.append(fd)
    print(path)
print("ready", flush=True)
time.sleep(600)
)PY";

}  // namespace

std::vector<std::string> as_stranger(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                             "--clear-groups", "--"});
  return argv;
}

bool stranger_reads(const std::string& path) {
  return run(as_stranger({"/bin/cat", path})).status == 0;
}

StrangerLocks hold_locks_as_stranger(const std::string& folder) {
  StrangerLocks locks{Process(as_stranger({"/usr/bin/python3", "-c", lock_holder, folder})), {}};
  // The ready line is printed last, so once it ends the output the list of paths is complete. The
  // size check keeps the offset from wrapping below zero.
  const auto ready = [&] {
    const std::string out = locks.holder.out();
    return out.size() >= 6 && out.compare(out.size() - 6, 6, "ready\n") == 0;
  };
  if (!wait_until(ready)) fail("the stranger's lock holder did not start: " + locks.holder.err());
  std::istringstream lines(locks.holder.out());
  for (std::string line; std::getline(lines, line) && line != "ready";) locks.held.push_back(line);
  return locks;
}

}  // namespace sandbox
