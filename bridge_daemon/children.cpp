// Ending the daemon's children at a stop, so that a stop ends in bounded
// time even when a management script or the compression script hangs,
// without cutting short one that is only slow: a management operation in
// progress, and its caller's reply, should survive a restart.
//
// Children still running when the stop begins get stop_grace_ms to end by
// themselves. Once the grace is over, every process group of a child seen
// since the stop began that still has a live member gets SIGTERM, and
// SIGKILL stop_kill_after_ms later. When everything has ended within the
// grace, nothing is signalled at all.
//
// Every child of the daemon leads a process group of its own (spawn_child.h;
// the utility library starts its commands the same way), so signalling the
// group reaches whatever the child started in turn, also once the child
// itself has ended (a shell that SIGTERM ended, leaving its script behind).
// The children are found in /proc by their parent, which covers the
// compression script that system_cmd runs as well as the management
// scripts, and a child started after the stop began (a request already being
// handled) is found at the next look.
//
// Threads: main() starts and finishes the ending; a thread of its own does
// it meanwhile, while main() waits for the bus's handlers and the watcher.
// end_lck guards `finished`.
#include "ferryd.h"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

constexpr std::chrono::milliseconds look_interval(20);
// After SIGKILL, how long to wait for the groups to be gone.
constexpr std::chrono::milliseconds kill_wait(500);

std::mutex end_lck;
std::condition_variable end_wake;
bool finished = false;
std::thread ender;

struct process_scan {
  std::set<pid_t> children;     // children of ours that lead their own group
  std::set<pid_t> live_groups;  // of the groups known or found, those with a live member
};

// One pass over /proc. A child caught between its start and setpgid still
// belongs to our group: it is left for the next look.
process_scan look(const std::set<pid_t>& known) {
  process_scan seen;
  std::set<pid_t> live;  // the group of every process that has not ended
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return seen;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) continue;
    char line[512];
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // "pid (name) state ppid pgrp ...": the name may hold blanks and ')'.
    const char* after_name = got ? std::strrchr(line, ')') : nullptr;
    char state = 0;
    long parent = 0, group = 0;
    if (after_name == nullptr ||
        std::sscanf(after_name + 1, " %c %ld %ld", &state, &parent, &group) != 3)
      continue;
    if (parent == self && group == pid) seen.children.insert(static_cast<pid_t>(pid));
    // A zombie has ended; only its status waits for its parent.
    if (state != 'Z') live.insert(static_cast<pid_t>(group));
  }
  closedir(dir);
  auto keep_live = [&](const std::set<pid_t>& groups) {
    for (const pid_t group : groups) {
      if (live.count(group) != 0) seen.live_groups.insert(group);
    }
  };
  keep_live(known);
  keep_live(seen.children);
  return seen;
}

void end_children() {
  const steady::time_point term_at = steady::now() + std::chrono::milliseconds(stop_grace_ms);
  const steady::time_point kill_at = term_at + std::chrono::milliseconds(stop_kill_after_ms);
  std::set<pid_t> known;   // the group of every child seen since the stop began
  std::set<pid_t> termed;  // the groups that have had their SIGTERM
  std::unique_lock<std::mutex> hold(end_lck);
  for (;;) {
    const steady::time_point now = steady::now();
    const process_scan seen = look(known);
    known.insert(seen.children.begin(), seen.children.end());
    for (const pid_t group : seen.live_groups) {
      if (now >= kill_at) {
        kill(-group, SIGKILL);
      } else if (now >= term_at && termed.insert(group).second) {
        kill(-group, SIGTERM);
      }
    }
    // Done once main() has nothing left to wait for: at once when that
    // happened within the grace, as nothing has been signalled; else once
    // every group has gone, or has had its SIGKILL and the time to act on it.
    if (finished && (now < term_at || seen.live_groups.empty() || now >= kill_at + kill_wait))
      return;
    end_wake.wait_for(hold, look_interval);
  }
}

}  // namespace

void start_ending_children() {
  std::lock_guard<std::mutex> hold(end_lck);
  if (ender.joinable()) return;
  finished = false;
  try {
    ender = std::thread(end_children);
  } catch (const std::system_error&) {
    // No thread: the stop waits for the children as it always did.
  }
}

void finish_ending_children() {
  {
    std::lock_guard<std::mutex> hold(end_lck);
    finished = true;
  }
  end_wake.notify_all();
  if (ender.joinable()) ender.join();
}
