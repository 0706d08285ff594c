// ferryd's start lock: another user cannot hold starts back, another start
// holds one back only for a bounded time, and a start that ends before it
// writes its PID leaves the PID file as it found it. Apart from the
// lifecycle suite, as a start held back waits out its bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ferryd_fixture.h"
#include "files.h"
#include "start_lock.h"
#include "stranger.h"
#include "wait_until.h"

namespace {

using namespace ferryd_test;

// A start that ends before it writes its PID leaves the PID file as it found
// it, and makes none while it starts: SIGTERM ends it by the default action
// in the start-up call, or while another start holds the start lock (its
// stop signals are not registered before it writes its PID).
TEST(Lifecycle, AStartEndedBeforeItsPidLeavesThePidFileAsItWas) {
  const std::string stale = std::to_string(sandbox::ended_pid()) + "\n";
  struct {
    const char* name;
    bool in_startup_call;  // else waiting for the start lock
    std::optional<std::string> content;
  } const cases[] = {
      {"in the start-up call, no PID file", true, std::nullopt},
      {"in the start-up call, a stale PID file", true, stale},
      {"waiting for the start lock, no PID file", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    if (c.content) sandbox::write_file(pid_path, *c.content);
    common::unique_fd held;
    if (c.in_startup_call) {
      hang_startup_call();
    } else {
      held = sandbox::hold_lock_on(lock_path);  // as another start would
    }
    auto daemon = start_ferryd();
    if (c.in_startup_call) {
      ASSERT_TRUE(sandbox::wait_until([] { return waiting_scripts() == 1; })) << daemon.out();
    } else {
      ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::has_open(daemon.pid(), lock_path); }))
          << daemon.out();
    }
    const auto as_found = [&] {
      EXPECT_EQ(sandbox::file_exists(pid_path), c.content.has_value());
      EXPECT_EQ(sandbox::read_file(pid_path), c.content.value_or(""));
    };
    as_found();
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 128 + SIGTERM);
    as_found();
  }
}

// Every user may read the PID file, and may take a lock on it: that holds
// no start back, whatever else of the folder the user can open and lock.
TEST(StartLock, AnotherUserHoldsNoStartBack) {
  for (const bool first_serves : {true, false}) {
    SCOPED_TRACE(first_serves ? "while an instance serves" : "after it stopped");
    Box box;
    auto first = start_ferryd();
    ASSERT_TRUE(wait_serving()) << first.err();
    if (!first_serves) {
      first.kill(SIGTERM);
      ASSERT_EQ(first.wait(), 0);
    }
    const sandbox::StrangerLocks locks = sandbox::hold_locks_as_stranger("/var/run/network");
    EXPECT_EQ(locks.held, std::vector<std::string>{pid_path});
    auto second = start_ferryd();
    if (first_serves) {
      EXPECT_EQ(second.wait(), 1);
      EXPECT_EQ(second.out(), "daemon is running. exit.\n");
      continue;
    }
    ASSERT_TRUE(wait_serving()) << second.out();
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(second.pid()) + "\n");
    second.kill(SIGTERM);
    EXPECT_EQ(second.wait(), 0);
  }
}

// Held back by another start for longer than common::start_lock_wait, a
// start ends and says what it found, without running the start-up script.
TEST(StartLock, AStartHeldBackEndsAfterItsBoundAndSaysWhy) {
  const std::string wait_s = std::to_string(common::start_lock_wait.count());
  struct {
    const char* name;
    bool live_pid;  // else no PID file
    std::string says;
  } const cases[] = {
      {"no PID file", false,
       "another start still holds " + lock_path + " after " + wait_s + " s. exit.\n"},
      {"a PID file naming a live process", true, "daemon is running. exit.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    sandbox::Process other({"/bin/sleep", "60"});  // any process that may be signalled
    std::optional<std::string> content;
    if (c.live_pid) content = std::to_string(other.pid()) + "\n";
    if (content) sandbox::write_file(pid_path, *content);
    const common::unique_fd held = sandbox::hold_lock_on(lock_path);  // as another start would
    auto daemon = start_ferryd();
    EXPECT_EQ(daemon.wait(common::start_lock_wait + std::chrono::seconds(20)), 1);
    EXPECT_EQ(daemon.out(), c.says);
    EXPECT_TRUE(script_calls().empty()) << "the management script ran";
    EXPECT_EQ(sandbox::file_exists(pid_path), content.has_value());
    EXPECT_EQ(sandbox::read_file(pid_path), content.value_or(""));
  }
}

}  // namespace
