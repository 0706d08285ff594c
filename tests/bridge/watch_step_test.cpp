// The watcher's decision steps: LogWatch::follow fed made-up inotify
// records, one per case, over a real inotify descriptor and real files (what
// the step measures and which file the kernel watches afterwards); and
// RotationPace, when the compression script may run again.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ferryd.h"
#include "ferryd_fixture.h"
#include "files.h"

namespace {

using namespace ferryd_test;

constexpr unsigned file_mask = 0x306;
const std::string log_folder = "/var/log/network";

// `none` becomes -1, the descriptor the kernel gives a queue overflow record, and `stranger` a
// number that neither watch has.
enum class Wd { file, folder, none, stranger };
// What should be watched after the step: the inode from before it, nothing, or the different inode
// now at the log's path.
enum class FileWatch { same, none, new_file };

// One record as the kernel lays it out: the fixed part, then the name,
// NUL-padded.
struct MadeUp {
  // Aligned because `event()` reads these bytes in place as an `inotify_event`. Zeroed, so the
  // cookie is 0 and whatever follows a copied name is already NUL.
  alignas(inotify_event) char bytes[sizeof(inotify_event) + 32] = {};
  const inotify_event& event() const { return *reinterpret_cast<const inotify_event*>(bytes); }
};

// The length is 16 for any name, padding included, so a name may have at most 15 characters to
// keep its final NUL: "ipsec.log.1" takes 11 and leaves 5. Without a name the length is 0, as in
// records about the watched object itself.
MadeUp record(int wd, uint32_t mask, const std::string& name) {
  MadeUp made;
  auto* event = reinterpret_cast<inotify_event*>(made.bytes);
  event->wd = wd;
  event->mask = mask;
  event->len = name.empty() ? 0 : 16;
  std::memcpy(made.bytes + sizeof(inotify_event), name.data(), name.size());
  return made;
}

// The new file is made while the old one still exists, so the two have different inodes, and the
// rename then replaces the log in one step with no moment without a file.
void replace_log() {
  sandbox::write_file(log_folder + "/ipsec.log.new", "");
  ASSERT_EQ(rename((log_folder + "/ipsec.log.new").c_str(), ipsec_log.c_str()), 0);
}

TEST(WatchStep, EachRecordTellsWhatToMeasureAndWhatToWatch) {
  const auto nothing = [] {};
  // A renamed file keeps its inode and with it the kernel's watch, so here the watch goes only if
  // `follow` removes it.
  const auto move_away = [] {
    ASSERT_EQ(rename(ipsec_log.c_str(), (ipsec_log + ".1").c_str()), 0);
  };
  const auto remove = [] { ASSERT_EQ(unlink(ipsec_log.c_str()), 0); };
  struct {
    const char* name;
    // Runs after `arm()`, so the kernel queues real records of it too. They stay unread: `follow`
    // sees just the made-up one, and must judge by what is at the path now. That is how IN_CREATE
    // can end with no file watched, when the file has gone again.
    std::function<void()> before;  // what happened to the files
    Wd wd;
    uint32_t mask;
    std::string file_name;
    // What `follow` returns. It is true even for an unknown watch or an overflow, where the log
    // may have changed unnoticed, and false for other names in the folder.
    bool measured;
    FileWatch file;
    // Independent of the file's watch: when just the folder's watch ends, the file stays watched,
    // but when the folder moves away both go, as the path no longer leads to that file.
    bool folder_kept;
  } const cases[] = {
      {"log modified", nothing, Wd::file, IN_MODIFY, "", true, FileWatch::same, true},
      {"log's mode changed", nothing, Wd::file, IN_ATTRIB, "", true, FileWatch::same, true},
      {"log's watch ended", remove, Wd::file, IN_IGNORED, "", true, FileWatch::none, true},
      {"a record of an unknown watch", nothing, Wd::stranger, IN_MODIFY, "", true,
       FileWatch::same, true},
      {"another name created", [] { sandbox::write_file(log_folder + "/other.log", ""); },
       Wd::folder, IN_CREATE, "other.log", false, FileWatch::same, true},
      {"another name moved away", nothing, Wd::folder, IN_MOVED_FROM, "ipsec.log.1", false,
       FileWatch::same, true},
      {"log moved away", move_away, Wd::folder, IN_MOVED_FROM, "ipsec.log", true, FileWatch::none,
       true},
      {"log deleted", remove, Wd::folder, IN_DELETE, "ipsec.log", true, FileWatch::none, true},
      {"another file moved in", replace_log, Wd::folder, IN_MOVED_TO, "ipsec.log", true,
       FileWatch::new_file, true},
      {"log created anew", [] { ASSERT_EQ(unlink(ipsec_log.c_str()), 0);
                                 sandbox::write_file(ipsec_log, ""); },
       Wd::folder, IN_CREATE, "ipsec.log", true, FileWatch::new_file, true},
      {"created and gone again", remove, Wd::folder, IN_CREATE, "ipsec.log", true,
       FileWatch::none, true},
      {"queue overflow, same file", nothing, Wd::none, IN_Q_OVERFLOW, "", true, FileWatch::same,
       true},
      {"queue overflow after a replacement", replace_log, Wd::none, IN_Q_OVERFLOW, "", true,
       FileWatch::new_file, true},
      {"folder's watch ended", nothing, Wd::folder, IN_IGNORED, "", false, FileWatch::same, false},
      {"folder moved away", [] { ASSERT_EQ(rename(log_folder.c_str(), "/var/log/elsewhere"), 0); },
       Wd::folder, IN_MOVE_SELF, "", false, FileWatch::none, false},
      {"queue overflow after the folder moved away",
       [] { ASSERT_EQ(rename(log_folder.c_str(), "/var/log/elsewhere"), 0); }, Wd::none,
       IN_Q_OVERFLOW, "", true, FileWatch::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box(false);
    sandbox::write_file(ipsec_log, "");
    // Taken before the change, since afterwards the path may lead to another file or to none.
    const ino_t old_ino = inode_of(ipsec_log);
    LogWatch watch;
    ASSERT_TRUE(watch.arm());
    // Copies, because `follow` may set the members to -1 or to a new descriptor.
    const int file_wd = watch.file_wd, folder_wd = watch.folder_wd;
    ASSERT_GE(folder_wd, 0);
    c.before();

    // The sum plus 100 is above both descriptors: with 1 and 2 it gives 103.
    const int wd = c.wd == Wd::file     ? file_wd
                   : c.wd == Wd::folder ? folder_wd
                   : c.wd == Wd::none   ? -1
                                        : file_wd + folder_wd + 100;
    // The record is a temporary that lives until the call has returned, so the reference from
    // `event()` holds for that long and must not be kept.
    EXPECT_EQ(watch.follow(record(wd, c.mask, c.file_name).event()), c.measured);

    EXPECT_EQ(watch.folder_wd, c.folder_kept ? folder_wd : -1);
    // Each case checks the member and the kernel's side, as a cleared `file_wd` alone would not
    // show that the old inode is no longer watched.
    switch (c.file) {
      case FileWatch::same:
        EXPECT_EQ(watch.file_wd, file_wd);
        EXPECT_TRUE(watches(getpid(), old_ino, file_mask));
        break;
      case FileWatch::none:
        EXPECT_EQ(watch.file_wd, -1);
        EXPECT_FALSE(watches(getpid(), old_ino, file_mask));
        break;
      case FileWatch::new_file:
        EXPECT_GE(watch.file_wd, 0);
        EXPECT_NE(inode_of(ipsec_log), old_ino);
        EXPECT_TRUE(watches(getpid(), inode_of(ipsec_log), file_mask));
        EXPECT_FALSE(watches(getpid(), old_ino, file_mask));
        break;
    }
  }
}

// A folder that has gone is looked for again on a timer, and once it is back
// at its path it is watched again, with the log in it when there is one;
// while it is watched, its own records tell, and there is no timer.
TEST(WatchStep, AFolderBackAtItsPathIsWatchedAgain) {
  struct {
    const char* name;
    std::function<void()> gone, back;
    // Also what `rearm()` should return once the folder is back. A moved folder brings its log
    // along.
    bool with_log;  // the folder comes back with the log in it
  } const cases[] = {
      {"removed, then made with a log",
       [] { std::filesystem::remove_all(log_folder); },
       [] { ASSERT_EQ(mkdir(log_folder.c_str(), 0755), 0); sandbox::write_file(ipsec_log, ""); },
       true},
      {"removed, then made empty", [] { std::filesystem::remove_all(log_folder); },
       [] { ASSERT_EQ(mkdir(log_folder.c_str(), 0755), 0); }, false},
      {"moved away, then moved back",
       [] { ASSERT_EQ(rename(log_folder.c_str(), "/var/log/elsewhere"), 0); },
       [] { ASSERT_EQ(rename("/var/log/elsewhere", log_folder.c_str()), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box(false);
    sandbox::write_file(ipsec_log, "");
    LogWatch watch;
    ASSERT_TRUE(watch.arm());
    // No timer while the folder is watched: -1 is also what poll() takes for a wait without limit.
    EXPECT_EQ(watch.rearm_wait_ms(), -1);
    EXPECT_FALSE(watch.rearm());
    c.gone();
    // The kernel's own records of it.
    for (bool more = true; more;) {
      alignas(inotify_event) char buffer[4096];
      pollfd ready{watch.inotify.get(), POLLIN, 0};
      // Asked with a timeout of 0 before each read, so that an empty queue ends the loop instead
      // of blocking it.
      more = poll(&ready, 1, 0) == 1;
      const ssize_t got = more ? read(watch.inotify.get(), buffer, sizeof buffer) : 0;
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        (void)watch.follow(*event);
        // Records vary in size: `len` counts the name with its padding, so a record with a 16-byte
        // name field is 32 bytes long and the next one starts right behind it.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // The rest of the case depends on this: the timer runs only once the records have told the
    // watcher that its folder is gone.
    ASSERT_EQ(watch.folder_wd, -1);
    EXPECT_EQ(watch.file_wd, -1);
    EXPECT_EQ(watch.rearm_wait_ms(), rearm_interval_ms);
    EXPECT_FALSE(watch.rearm()) << "nothing at the path yet";

    c.back();
    EXPECT_EQ(watch.rearm(), c.with_log);
    EXPECT_GE(watch.folder_wd, 0);
    // The inode is looked up afresh, since a folder made again is not the one watched before.
    EXPECT_TRUE(watches(getpid(), inode_of(log_folder), 0xbc0));
    EXPECT_EQ(watch.file_wd >= 0, c.with_log);
    EXPECT_EQ(watches(getpid(), inode_of(ipsec_log), file_mask), c.with_log);
    EXPECT_EQ(watch.rearm_wait_ms(), -1);
  }
}

// When the compression script may run again, one script of measurements,
// runs and waits per case, on a made-up clock (milliseconds from 0).
TEST(RotationPaceStep, ARunThatLeavesTheLogTooLargeHoldsTheNextOneForASecond) {
  enum class Op { measure, ran, wait, due };
  struct Step {
    Op op;
    // Counted from the start of the case, not from the previous step.
    int at_ms;
    int64_t size;  // measure, ran
    // Not read for `ran`, which has no result to check.
    int expect;    // measure, due: whether it runs (1) or not (0); wait: wait_ms()
  };
  // `over` is a single byte above the limit, so the first case shows that exactly 5242880 does not
  // run the script and 5242881 does.
  constexpr int64_t over = 5242881, at_limit = 5242880, small = 100;
  // A hold lasts 1000 ms from the end of the run: one ending at 10 with the file still too large
  // holds until 1010, so a measurement at 20 is refused and the wait is 990. Until such a
  // measurement nothing is due and the wait stays -1. In the last case the second run ends at
  // 1500, so at 1600 the wait is 900.
  struct {
    const char* name;
    std::vector<Step> steps;
  } const cases[] = {
      {"only above the limit",
       {{Op::measure, 0, at_limit, 0}, {Op::measure, 0, over, 1}, {Op::wait, 0, 0, -1}}},
      {"a run that shrinks the file holds nothing",
       {{Op::measure, 0, over, 1}, {Op::ran, 10, small, 0}, {Op::wait, 10, 0, -1},
        {Op::measure, 20, over, 1}}},
      {"notifications during the hold are measured and wait",
       {{Op::measure, 0, over, 1}, {Op::ran, 10, over, 0}, {Op::wait, 10, 0, -1},
        {Op::measure, 20, over, 0}, {Op::wait, 20, 0, 990}, {Op::measure, 500, over, 0},
        {Op::due, 500, 0, 0}, {Op::wait, 1009, 0, 1}, {Op::due, 1010, 0, 1},
        {Op::measure, 1010, over, 1}}},
      {"the due run measures again when the hold ends",
       {{Op::measure, 0, over, 1}, {Op::ran, 10, over, 0}, {Op::measure, 20, over, 0},
        {Op::due, 1010, 0, 1}, {Op::measure, 1010, small, 0}, {Op::wait, 1010, 0, -1},
        {Op::measure, 1020, over, 1}}},
      {"a file at or below the limit ends the hold",
       {{Op::measure, 0, over, 1}, {Op::ran, 10, over, 0}, {Op::measure, 20, over, 0},
        {Op::measure, 30, at_limit, 0}, {Op::wait, 30, 0, -1}, {Op::due, 1010, 0, 0},
        {Op::measure, 40, over, 1}}},
      {"a hold that saw no notification ends by itself",
       {{Op::measure, 0, over, 1}, {Op::ran, 10, over, 0}, {Op::wait, 10, 0, -1},
        {Op::due, 1010, 0, 0}, {Op::measure, 1010, over, 1}}},
      {"a run held back may hold the next one again",
       {{Op::measure, 0, over, 1}, {Op::ran, 10, over, 0}, {Op::measure, 20, over, 0},
        {Op::measure, 1010, over, 1}, {Op::ran, 1500, over, 0}, {Op::measure, 1600, over, 0},
        {Op::wait, 1600, 0, 900}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One object for all steps of a case, as each answer depends on the steps before it.
    RotationPace pace;
    const RotationPace::clock::time_point start{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      const auto now = start + std::chrono::milliseconds(step.at_ms);
      switch (step.op) {
        case Op::measure:
          EXPECT_EQ(pace.measured(step.size, now), step.expect == 1);
          break;
        case Op::ran:
          pace.ran(step.size, now);
          // The size is the one the run left behind: above the limit it starts a hold, otherwise
          // it does not.
          break;
        case Op::wait:
          EXPECT_EQ(pace.wait_ms(now), step.expect);
          break;
        case Op::due:
          // Says only that a held-back run's time has come. Whether the script runs is still up to
          // the measurement after it, which may find the file small by then.
          EXPECT_EQ(pace.due_now(now), step.expect == 1);
          break;
      }
    }
  }
}

}  // namespace
