// The IPsec log watcher with real files and real inotify: the check at
// start, a measurement per notification, rotation by the real compression
// script, a log the script cannot shrink, and a log file that the script
// replaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ferryd_fixture.h"
#include "files.h"
#include "wait_until.h"

namespace {

using namespace ferryd_test;

constexpr unsigned file_mask = 0x306;
// Created, moved in, moved out, deleted; the folder itself moved.
constexpr unsigned folder_mask = 0xbc0;
const std::string log_folder = "/var/log/network";

std::string run_line(size_t size) { return ipsec_log + " " + std::to_string(size); }

std::string rotation_message(size_t size) {
  return "Log " + ipsec_log + " size " + std::to_string(size) +
         " reaches 5242880, do rotating. Ret: 7\n";
}

class Watcher : public testing::Test {
 protected:
  // Starts the daemon and waits until both watches are in place; one request
  // then sets the loggers up, so the watcher's records land in ferryd.log.
  void start() {
    daemon_.emplace(start_ferryd());
    ASSERT_TRUE(wait_serving()) << daemon_->err();
    ASSERT_TRUE(wait_watching()) << daemon_->out();
    ASSERT_EQ(call("say_ok", "{}").out, "ok\n");
  }
  bool wait_watching() {
    return sandbox::wait_until([&] {
      return watches(daemon_->pid(), inode_of(ipsec_log), file_mask) &&
             watches(daemon_->pid(), inode_of(log_folder), folder_mask);
    });
  }
  testing::AssertionResult wait_runs(size_t count) {
    if (sandbox::wait_until([&] { return compress_runs().size() >= count; }))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << "runs: " << testing::PrintToString(compress_runs())
                                       << "\nlog size now: " << sandbox::read_file(ipsec_log).size()
                                       << "\nrecords:\n" << sandbox::read_file(default_log);
  }
  std::vector<std::string> rotation_records() {
    std::vector<std::string> out;
    for (const auto& record : records(default_log))
      if (record.level == "TRACE" && record.function == watcher_signature)
        out.push_back(record.message);
    return out;
  }

  Box box_;
  std::optional<sandbox::Process> daemon_;
};

TEST(WatcherStart, CreatesOrResetsTheLog) {
  const std::string reset_record =
      "Log " + ipsec_log + " size 10485761 is oversize, delete previous one.\n";
  struct {
    const char* name;
    std::optional<size_t> size;  // nullopt: no file
    std::string after;           // empty: left as it was
    bool recorded;
  } const cases[] = {
      {"missing", std::nullopt, "ipsec monitor starts.\n", false},
      {"small", 100, "", false},
      {"at the limit", 10485760, "", false},
      {"one byte over", 10485761, "Reset ipsec log due to oversize.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    if (c.size) sandbox::write_file(ipsec_log, std::string(*c.size, 'x'));
    auto daemon = start_ferryd();
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return watches(daemon.pid(), inode_of(ipsec_log), file_mask); }));
    const std::string content = sandbox::read_file(ipsec_log);
    if (c.after.empty()) {
      EXPECT_TRUE(content == std::string(*c.size, 'x')) << "changed, now " << content.size();
    } else {
      EXPECT_EQ(content, c.after);
    }
    // Before any request the loggers keep the library's first set-up, which
    // writes to standard output.
    if (c.recorded) {
      EXPECT_TRUE(sandbox::wait_until(
          [&] { return daemon.out().find(reset_record) != std::string::npos; }))
          << daemon.out();
    } else {
      EXPECT_EQ(daemon.out().find("oversize"), std::string::npos) << daemon.out();
    }
  }
}

TEST_F(Watcher, RotatesOnlyAboveTheLimit) {
  sandbox::write_file(ipsec_log, std::string(5242880, 'x'));
  start();
  // A change of mode alone is a notification: measured at exactly the limit,
  // nothing happens. The byte appended next puts it over.
  ASSERT_EQ(chmod(ipsec_log.c_str(), 0600), 0);
  append(ipsec_log, 1);
  ASSERT_TRUE(wait_runs(1));
  // Truncated by the script.
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::read_file(ipsec_log).empty(); }));
  // Growing again past the limit in one write rotates again, once.
  append(ipsec_log, 5242881);
  ASSERT_TRUE(wait_runs(2));
  EXPECT_EQ(compress_runs(), (std::vector<std::string>{run_line(5242881), run_line(5242881)}));
  ASSERT_TRUE(sandbox::wait_until([&] { return rotation_records().size() == 2; }));
  EXPECT_EQ(rotation_records(),
            (std::vector<std::string>{rotation_message(5242881), rotation_message(5242881)}));
}

// A later notification runs the script again (after the hold that a run
// leaving the file too large starts).
TEST_F(Watcher, FileLeftTooLargeIsRotatedAgainAtALaterNotification) {
  const size_t size = 6 << 20;
  sandbox::write_file(ipsec_log, std::string(size, 'x'));
  set_compress_mode("keep");
  start();
  // One notification at a time, so the kernel cannot merge two of them.
  ASSERT_EQ(chmod(ipsec_log.c_str(), 0600), 0);
  ASSERT_TRUE(wait_runs(1));
  ASSERT_EQ(chmod(ipsec_log.c_str(), 0644), 0);
  ASSERT_TRUE(wait_runs(2));
  set_compress_mode("truncate");
  ASSERT_EQ(chmod(ipsec_log.c_str(), 0600), 0);
  ASSERT_TRUE(wait_runs(3));
  EXPECT_EQ(compress_runs(), (std::vector<std::string>(3, run_line(size))));
}

// A script that cannot shrink the log, while the IPsec side goes on writing:
// the next run waits for about a second after the last one ended, so a few
// runs, never one per notification. Each run has its record.
TEST_F(Watcher, LogThatWillNotShrinkIsRotatedAboutOnceASecond) {
  using std::chrono::steady_clock;
  const size_t size = 6 << 20;
  sandbox::write_file(ipsec_log, std::string(size, 'x'));
  set_compress_mode("keep");
  start();
  // A line every few milliseconds for a few seconds, and at least until the
  // script has run twice.
  const auto begin = steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(steady_clock::now() - begin); };
  size_t appended = 0;
  while (elapsed().count() < 3 || (compress_runs().size() < 2 && elapsed().count() < 60)) {
    append(ipsec_log, 100);
    ++appended;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = elapsed().count();
  const size_t runs = compress_runs().size();
  EXPECT_GE(runs, 2u) << seconds << " s";
  // At most one run per second, and the first one at once.
  EXPECT_LE(runs, static_cast<size_t>(seconds) + 2)
      << appended << " lines in " << seconds << " s";
  ASSERT_TRUE(sandbox::wait_until(
      [&] { return rotation_records().size() == compress_runs().size(); }))
      << rotation_records().size() << " records, " << compress_runs().size() << " runs";

  // Back under the limit, the log is rotated again as soon as it grows too
  // large.
  set_compress_mode("truncate");
  const size_t before = compress_runs().size();
  ASSERT_EQ(truncate(ipsec_log.c_str(), 0), 0);
  append(ipsec_log, 5242881);
  ASSERT_TRUE(sandbox::wait_until([&] {
    const auto all = compress_runs();
    return all.size() > before && all.back() == run_line(5242881);
  })) << testing::PrintToString(compress_runs());
}

// A stop while a run is held back ends the watcher where it waits, and the
// daemon with status 0.
TEST_F(Watcher, StopWhileARunIsHeldBack) {
  sandbox::write_file(ipsec_log, std::string(6 << 20, 'x'));
  set_compress_mode("keep");
  start();
  ASSERT_EQ(chmod(ipsec_log.c_str(), 0600), 0);
  ASSERT_TRUE(wait_runs(1));
  // Measured during the hold: a run is due.
  ASSERT_EQ(chmod(ipsec_log.c_str(), 0644), 0);
  daemon_->kill(SIGTERM);
  EXPECT_EQ(daemon_->wait(), 0);
}

TEST(WatcherReplaced, ReplacedFileIsWatchedAndRotatedAgain) {
  enum class Then { nothing, create, move_in };
  struct {
    const char* name;
    const char* mode;
    Then then;  // what the writer of the log does after the rotation
  } const cases[] = {
      {"renamed away, then created anew", "rename", Then::create},
      {"renamed away, then another file moved in", "rename", Then::move_in},
      {"deleted and created by the script", "recreate", Then::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    sandbox::write_file(ipsec_log, "");
    set_compress_mode(c.mode);
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving());
    const ino_t old_ino = inode_of(ipsec_log);
    ASSERT_TRUE(sandbox::wait_until([&] { return watches(daemon.pid(), old_ino, file_mask); }));

    append(ipsec_log, 5242881);
    // Until the script has replaced the file.
    ASSERT_TRUE(sandbox::wait_until([&] {
      return c.then == Then::nothing ? inode_of(ipsec_log) != 0 && inode_of(ipsec_log) != old_ino
                                     : inode_of(ipsec_log + ".1") == old_ino;
    }));
    if (c.then == Then::create) sandbox::write_file(ipsec_log, "");
    if (c.then == Then::move_in) {
      sandbox::write_file(log_folder + "/ipsec.log.new", "");
      ASSERT_EQ(rename((log_folder + "/ipsec.log.new").c_str(), ipsec_log.c_str()), 0);
    }
    const ino_t new_ino = inode_of(ipsec_log);
    ASSERT_NE(new_ino, 0u);
    ASSERT_NE(new_ino, old_ino);
    ASSERT_TRUE(sandbox::wait_until([&] { return watches(daemon.pid(), new_ino, file_mask); }));
    EXPECT_FALSE(watches(daemon.pid(), old_ino, file_mask)) << "the old file is still watched";

    append(ipsec_log, 5242881);
    ASSERT_TRUE(sandbox::wait_until([] { return compress_runs().size() == 2; }));
    EXPECT_EQ(compress_runs(), (std::vector<std::string>{run_line(5242881), run_line(5242881)}));
  }
}

// The log's folder removed, or moved away, and then back (made again or
// moved back), or missing when the daemon starts: once the folder is back,
// the log in it is watched again and rotated as before.
TEST(WatcherFolder, LogInAFolderThatComesBackIsRotatedAgain) {
  enum class Gone { removed, moved_away, missing_at_start };
  enum class Back { made, moved_back };
  struct {
    const char* name;
    Gone gone;
    Back back;
  } const cases[] = {
      {"removed, then made again", Gone::removed, Back::made},
      {"moved away, then made again", Gone::moved_away, Back::made},
      {"moved away, then moved back", Gone::moved_away, Back::moved_back},
      {"missing at start, then made", Gone::missing_at_start, Back::made},
  };
  const std::string moved = log_folder + ".old";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    if (c.gone == Gone::missing_at_start) {
      ASSERT_EQ(rmdir(log_folder.c_str()), 0);
    } else {
      sandbox::write_file(ipsec_log, "");
    }
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving()) << daemon.err();
    if (c.gone == Gone::missing_at_start) {
      ASSERT_TRUE(sandbox::wait_until([&] {
        return daemon.out().find("inotify_add_watch() failed.") != std::string::npos;
      })) << daemon.out();
    } else {
      const ino_t ino = inode_of(ipsec_log);
      ASSERT_TRUE(sandbox::wait_until([&] { return watches(daemon.pid(), ino, file_mask); }));
      if (c.gone == Gone::removed) {
        std::filesystem::remove_all(log_folder);
      } else {
        ASSERT_EQ(rename(log_folder.c_str(), moved.c_str()), 0);
      }
      // The file the watch followed is no longer the log.
      ASSERT_TRUE(sandbox::wait_until([&] { return !watches(daemon.pid(), ino, file_mask); }));
    }
    if (c.back == Back::made) {
      ASSERT_EQ(mkdir(log_folder.c_str(), 0755), 0);
    } else {
      ASSERT_EQ(rename(moved.c_str(), log_folder.c_str()), 0);
    }

    append(ipsec_log, 5242881);
    ASSERT_TRUE(sandbox::wait_until([] { return compress_runs().size() == 1; }))
        << "the log was not rotated; records:\n" << daemon.out();
    EXPECT_EQ(compress_runs(), std::vector<std::string>{run_line(5242881)});
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return watches(daemon.pid(), inode_of(ipsec_log), file_mask); }));
  }
}

TEST(WatcherFailure, DaemonServesWithoutAWatcher) {
  Box box;
  // No folder for the log: the file cannot be made, so it cannot be watched
  // (until the folder comes, see above).
  ASSERT_EQ(rmdir("/var/log/network"), 0);
  auto daemon = start_ferryd();
  ASSERT_TRUE(wait_serving()) << daemon.err();
  EXPECT_TRUE(sandbox::wait_until([&] {
    return daemon.out().find("inotify_add_watch() failed.") != std::string::npos;
  })) << daemon.out();
  EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
}

}  // namespace
