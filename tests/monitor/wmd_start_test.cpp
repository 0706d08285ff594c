// tavro_wmd's start lock, with the real program in a sandbox: another user
// cannot hold starts back, another start holds one back only for a bounded
// time, and a start that ends before it writes its PID leaves the PID file
// as it found it. Apart from the lifecycle suite, as a start held back waits
// out its bound.
#include <tavrosetup_double.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "log_records.h"
#include "process.h"
#include "sandbox.h"
#include "start_lock.h"
#include "stranger.h"
#include "wait_until.h"

namespace {

using Lines = std::vector<std::string>;
using wmd_test::logged;
using wmd_test::logged_starting;

const char pid_path[] = "/var/run/network/tavro_wmd.pid";
const char lock_path[] = "/var/run/network/tavro_wmd.lock";

bool serving() {
  return logged("[DEBUG] halyard start.") &&
         sandbox::run({sandbox::binary("hyctl"), "call", "TavroWmd", "help"}).status == 0;
}

// Every user may read the PID file, and may take a lock on it: that holds
// no start back, whatever else of the folder the user can open and lock.
TEST(StartLock, AnotherUserHoldsNoStartBack) {
  for (const bool first_serves : {true, false}) {
    SCOPED_TRACE(first_serves ? "while an instance serves" : "after it stopped");
    sandbox::Sandbox box;
    sandbox::Process first({sandbox::binary("tavro_wmd"), "foreground"});
    ASSERT_TRUE(sandbox::wait_until(serving)) << first.err();
    if (!first_serves) {
      first.kill(SIGTERM);
      ASSERT_EQ(first.wait(), 0);
    }
    const sandbox::StrangerLocks locks = sandbox::hold_locks_as_stranger("/var/run/network");
    EXPECT_EQ(locks.held, Lines{pid_path});
    sandbox::Process second({sandbox::binary("tavro_wmd"), "foreground"});
    if (first_serves) {
      EXPECT_EQ(second.wait(), 71);
      EXPECT_TRUE(logged("[ERROR] TAVRO_WMD is now running, PID: " + std::to_string(first.pid())));
      continue;
    }
    ASSERT_TRUE(sandbox::wait_until([&] {
      return sandbox::read_file(pid_path) == std::to_string(second.pid()) && serving();
    })) << second.err();
    second.kill(SIGTERM);
    EXPECT_EQ(second.wait(), 0);
  }
}

// Held back by another start for longer than common::start_lock_wait, a
// start ends and says what it found, having done nothing else.
TEST(StartLock, AStartHeldBackEndsAfterItsBoundAndSaysWhy) {
  const std::string wait_s = std::to_string(common::start_lock_wait.count());
  for (const bool live_pid : {false, true}) {
    SCOPED_TRACE(live_pid ? "a PID file naming a live process" : "no PID file");
    sandbox::Sandbox box;
    sandbox::Process other({"/bin/sleep", "60"});  // any process that may be signalled
    const std::string content = std::to_string(other.pid());
    if (live_pid) sandbox::write_file(pid_path, content);
    const common::unique_fd held = sandbox::hold_lock_on(lock_path);  // as another start would
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    EXPECT_EQ(daemon.wait(common::start_lock_wait + std::chrono::seconds(20)), 71);
    EXPECT_EQ(logged_starting("[ERROR] "),
              Lines{live_pid ? "[ERROR] TAVRO_WMD is now running, PID: " + content
                             : "[ERROR] Another start still holds " + std::string(lock_path) +
                                   " after " + wait_s + " s."});
    EXPECT_EQ(sandbox::file_exists(pid_path), live_pid);
    EXPECT_EQ(sandbox::read_file(pid_path), live_pid ? content : "");
    EXPECT_TRUE(tavrosetup_double::journal().empty()) << "the pool was filled";
  }
}

// A start that ends before it writes its PID leaves the PID file as it found
// it, and makes none while it starts: SIGTERM ends it by the default action
// while another start holds the start lock.
TEST(StartLock, AStartEndedWhileHeldBackLeavesThePidFileAsItWas) {
  const std::optional<std::string> found[] = {std::nullopt, std::to_string(sandbox::ended_pid())};
  for (const std::optional<std::string>& content : found) {
    SCOPED_TRACE(content.value_or("no PID file"));
    sandbox::Sandbox box;
    if (content) sandbox::write_file(pid_path, *content);
    const common::unique_fd held = sandbox::hold_lock_on(lock_path);  // as another start would
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::has_open(daemon.pid(), lock_path); }));
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 128 + SIGTERM);
    EXPECT_EQ(sandbox::file_exists(pid_path), content.has_value());
    EXPECT_EQ(sandbox::read_file(pid_path), content.value_or(""));
  }
}

}  // namespace
