// The watcher's inotify state and its one decision step.
//
// The log compression script may replace the file (rename it away, or delete
// it and create a new one). A watch follows an inode, not a path, so the
// folder is watched too and the file watch is moved to whatever file is now
// at the path. The folder itself may go (removed, moved away, a file system
// unmounted) and come back, or be missing at start: while it is not watched,
// the watcher looks for it again every rearm_interval_ms, then watches it
// and the log in it. Used by the watcher thread only.
#include "ferryd.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr const char* log_folder = "/var/log/network";
constexpr const char* log_name = "ipsec.log";
constexpr const char* log_path = ipsec_log_path;
constexpr uint32_t file_mask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE;
static_assert(file_mask == 0x306, "the file watch mask is fixed");
// The folder moved away is the folder's own record; deleted or unmounted,
// its watch ends (IN_IGNORED).
constexpr uint32_t folder_mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MOVE_SELF;

// Watches whatever is at `path` now in place of the watch `wd` (-1: none):
// the same file keeps its watch descriptor; another one, or none, ends the
// old watch.
void rewatch(int fd, const char* path, uint32_t mask, int& wd) {
  const int now = inotify_add_watch(fd, path, mask);
  if (wd >= 0 && now != wd) inotify_rm_watch(fd, wd);
  wd = now;
}

}  // namespace

bool LogWatch::arm() {
  inotify.reset(inotify_init1(IN_CLOEXEC));
  if (inotify.get() < 0) return false;
  // The folder first: a replacement between the two calls is then not missed.
  // Without it the file is still watched, it is only not followed.
  folder_wd = inotify_add_watch(inotify.get(), log_folder, folder_mask);
  file_wd = inotify_add_watch(inotify.get(), log_path, file_mask);
  return file_wd >= 0;
}

int LogWatch::rearm_wait_ms() const { return folder_wd < 0 ? rearm_interval_ms : -1; }

bool LogWatch::rearm() {
  if (folder_wd >= 0) return false;
  folder_wd = inotify_add_watch(inotify.get(), log_folder, folder_mask);
  if (folder_wd < 0) return false;
  rewatch(inotify.get(), log_path, file_mask, file_wd);
  return file_wd >= 0;
}

// Every record of a file watch, whatever its kind, costs a measurement, and
// so do the folder's records for the log's name.
bool LogWatch::follow(const inotify_event& event) {
  const int fd = inotify.get();
  if (folder_wd >= 0 && event.wd == folder_wd) {
    if ((event.mask & IN_IGNORED) != 0) {
      folder_wd = -1;
      return false;
    }
    if ((event.mask & IN_MOVE_SELF) != 0) {
      // The log at the path, if any, is in another folder now.
      inotify_rm_watch(fd, folder_wd);
      if (file_wd >= 0) inotify_rm_watch(fd, file_wd);
      folder_wd = file_wd = -1;
      return false;
    }
    if (event.len == 0 || std::strcmp(event.name, log_name) != 0) return false;
    // The name now stands for another file, or for none.
    if (file_wd >= 0) inotify_rm_watch(fd, file_wd);
    file_wd = -1;
    // When the new file is already gone again, the folder event of the next
    // one brings the watch back.
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0)
      file_wd = inotify_add_watch(fd, log_path, file_mask);
    return true;
  }
  if ((event.mask & IN_Q_OVERFLOW) != 0) {
    // Lost records may have told of a replacement, of the file or of the
    // folder: watch whatever is at the paths now.
    rewatch(fd, log_folder, folder_mask, folder_wd);
    rewatch(fd, log_path, file_mask, file_wd);
    return true;
  }
  if (file_wd >= 0 && event.wd == file_wd && (event.mask & IN_IGNORED) != 0) file_wd = -1;
  return true;
}
