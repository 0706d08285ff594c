// ferryd's life as a process: the single-instance check, the start-up call
// of the management script, the PID file, foreground and detached runs, and
// the stop signals. The start lock has a suite of its own (start_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "ferryd_fixture.h"
#include "files.h"
#include "wait_until.h"

namespace {

using namespace ferryd_test;

const std::vector<call_outcome> startup_only = {{"ipsec.reset_config", "{}"}};

TEST(Lifecycle, LiveProcessInPidFileRefusesToStart) {
  ferryd_box box;
  sandbox::child_process other({"/bin/sleep", "60"});  // any process that may be signalled
  const std::string pid = std::to_string(other.pid());
  struct {
    std::string content;
    std::vector<std::string> args;
  } const cases[] = {
      {pid + "\n", {}},
      {pid + "\n", {"foreground"}},
      {" \n" + pid, {"foreground"}},
      {"+" + pid + "\n", {"foreground"}},
      {pid + "abc", {"foreground"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content) + " " + std::to_string(c.args.size()));
    const std::string& content = c.content;
    sandbox::write_file(pid_path, content);
    auto daemon = start_ferryd({}, c.args);
    ASSERT_EQ(daemon.wait(), 1);
    EXPECT_EQ(daemon.out(), "daemon is running. exit.\n");
    EXPECT_EQ(sandbox::read_file(pid_path), content);
    EXPECT_TRUE(script_calls().empty()) << "the management script ran";
    EXPECT_FALSE(sandbox::file_exists(ipsec_log)) << "the watcher ran";
  }
}

TEST(Lifecycle, StartsWhenThePidFileNamesNoLiveProcess) {
  struct test_case {
    std::string name;
    std::optional<std::string> content;
  };
  std::vector<test_case> cases = {
      {"no file", std::nullopt},
      {"empty", ""},
      {"not a number", "ferryd\n"},
      {"ended process", std::to_string(sandbox::ended_pid()) + "\n"},
  };
  // Numbers that cannot name a process: tavro_wmd reads them alike.
  for (const sandbox::pid_text& t : sandbox::pid_texts_naming_no_process())
    cases.push_back({t.name, t.text + "\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ferryd_box box;
    if (c.content) sandbox::write_file(pid_path, *c.content);
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving()) << daemon.out() << daemon.err();
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(daemon.pid()) + "\n");
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

// A PID file that is a link to a missing file (into a folder emptied since)
// holds no start: the PID is written through the link.
TEST(Lifecycle, StartsThroughALinkToAMissingPidFile) {
  ferryd_box box;
  const std::string target = "/var/run/network/elsewhere.pid";
  ASSERT_EQ(symlink(target.c_str(), pid_path.c_str()), 0);
  auto daemon = start_ferryd();
  ASSERT_TRUE(wait_serving()) << daemon.out() << daemon.err();
  EXPECT_EQ(sandbox::read_file(target), std::to_string(daemon.pid()) + "\n");
  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

const std::string service_socket = "/var/run/halyard/ferryd";

TEST(Lifecycle, ForegroundWithAnyArgumentAndStopSignals) {
  struct {
    std::vector<std::string> args;
    int signo;
  } const cases[] = {
      {{""}, SIGTERM},
      {{"foreground"}, SIGINT},
      {{"-d", "two"}, SIGTERM},
      {{"foreground"}, SIGHUP},  // a hang-up stops it cleanly too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + strsignal(c.signo));
    ferryd_box box;
    auto daemon = start_ferryd({}, c.args);
    ASSERT_TRUE(wait_serving()) << daemon.out() << daemon.err();
    // The start-up call has ended before the service exists.
    EXPECT_EQ(script_calls(), startup_only);
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(daemon.pid()) + "\n");
    EXPECT_EQ(sandbox::mode_of(pid_path), 0644u);
    EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
    // Stopping ends the watcher, which is blocked in its read: a watcher that
    // is not cancelled would keep the process from ending.
    daemon.kill(c.signo);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(daemon.pid()) + "\n");
    EXPECT_FALSE(sandbox::file_exists(service_socket)) << "the service was not freed";
  }
}

TEST(Lifecycle, SigpipeDoesNotEndTheDaemon) {
  ferryd_box box;
  auto daemon = start_ferryd();
  ASSERT_TRUE(wait_serving()) << daemon.err();
  daemon.kill(SIGPIPE);
  EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
  EXPECT_EQ(call("say_ok", "{}").out, "ok\n");  // the signal has surely been handled by now
  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// A stop first lets the scripts still running end by themselves (5 s), then
// sends SIGTERM, and SIGKILL 2 s later. The bound leaves time to spare for a
// busy machine (under ThreadSanitizer a signal alone can take a second to
// reach the daemon's handler). Without the ending the stop would wait for
// the scripts' 600 s.
const std::chrono::milliseconds grace(5000);
const std::chrono::milliseconds stop_bound = grace + std::chrono::milliseconds(2000 + 3000);

// ferryd serving, once the compression script in `mode` has started on a
// log grown past the rotation size and recorded itself as waiting.
sandbox::child_process start_compressing(const std::string& mode) {
  set_compress_mode(mode);
  auto daemon = start_ferryd();
  EXPECT_TRUE(wait_serving());
  EXPECT_TRUE(sandbox::wait_until(
      [&] { return watches(daemon.pid(), inode_of(ipsec_log), 0x306); }));
  append(ipsec_log, 5242881);
  EXPECT_TRUE(sandbox::wait_until([] { return waiting_scripts() == 1; }));
  return daemon;
}

// A script that is only slow, and a compression that is only slow, end by
// themselves within the grace: the caller gets the whole reply, the log is
// rotated, and the stop ends as soon as they have.
TEST(Lifecycle, StopLetsSlowScriptsFinish) {
  ferryd_box box;
  auto daemon = start_compressing("slow");
  ASSERT_EQ(waiting_scripts(), 1u) << daemon.err();
  sandbox::child_process client({sandbox::binary("hyctl"), "call", "ferryd", "slow", "{}"});
  ASSERT_TRUE(sandbox::wait_until([] { return waiting_scripts() == 2; }));

  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(grace), 0);
  EXPECT_EQ(client.wait(), 0) << client.err();
  EXPECT_EQ(client.out(), "started\ndone\n");
  EXPECT_EQ(compress_runs(), std::vector<std::string>{ipsec_log + " 5242903"});
}

// Every script still running once the grace is over gets SIGTERM, and
// SIGKILL 2 s later, with whatever it started: the stop ends in bounded time.
TEST(Lifecycle, StopEndsHungScriptsAfterTheGrace) {
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    ferryd_box box;
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving()) << daemon.err();
    std::vector<sandbox::child_process> clients;
    for (const char* method : {"hang", "hang", "hang_hard", "hang_hard"})
      clients.emplace_back(
          std::vector<std::string>{sandbox::binary("hyctl"), "call", "ferryd", method, "{}"});
    ASSERT_TRUE(sandbox::wait_until([] { return waiting_scripts() == 4; }));
    ASSERT_TRUE(sandbox::wait_until([] { return running_with("sleep 600").size() == 2; }))
        << running_with("sleep 600").size() << " helpers running";

    daemon.kill(signo);
    EXPECT_EQ(daemon.wait(stop_bound), 0);
    EXPECT_TRUE(running_with(script_path).empty()) << running_with(script_path)[0];
    EXPECT_TRUE(running_with("sleep 600").empty());
    // Each request got what its script printed.
    for (auto& client : clients) {
      EXPECT_EQ(client.wait(), 0) << client.err();
      EXPECT_EQ(client.out(), "started\n");
    }
  }
}

TEST(Lifecycle, StopEndsAHungCompression) {
  ferryd_box box;
  auto daemon = start_compressing("hang");
  ASSERT_EQ(waiting_scripts(), 1u) << daemon.err();

  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(stop_bound), 0);
  EXPECT_TRUE(running_with("log_compress.sh").empty());
  EXPECT_TRUE(running_with("sleep 600").empty());
}

// The request text that has the script leave a helper of `kind` and then
// hang until the stop.
std::string leave_and_hang(const std::string& kind) {
  return R"({"helper": ")" + kind + R"(", "then": "hang"})";
}

// A stop ends within its bound whatever a script's helpers hold: once the
// script itself has been ended, its reply comes after a short drain, even
// while a helper in a session of its own, which the signals to the script's
// process group do not reach, keeps the script's output open.
TEST(Lifecycle, StopEndsWhateverTheScriptsHelpersHold) {
  for (const char* kind : {"group", "session"}) {
    SCOPED_TRACE(kind);
    ferryd_box box;
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving()) << daemon.err();
    sandbox::child_process client(
        {sandbox::binary("hyctl"), "call", "ferryd", "leave", leave_and_hang(kind)});
    ASSERT_TRUE(sandbox::wait_until([] { return waiting_scripts() == 1; }));

    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(stop_bound), 0);
    EXPECT_EQ(client.wait(), 0) << client.err();
    EXPECT_EQ(client.out(), "spawned\n");
  }
}

// Whether the pipe read at `fd` comes to its end (no writer left) within
// `timeout`; what it carries before that is read and dropped.
bool reaches_end(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

std::pair<dev_t, ino_t> file_of(int fd) {
  struct stat st {};
  fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

// The start-up call returns once its script has ended, whatever helper the
// script left running, so the daemon goes on to serve, in the foreground
// and detached. The helper holds none of the streams the daemon was started
// with, so whoever reads a start's output (an init script, a boot) sees its
// end once the start is over: at once for a start that detaches, at the
// stop for one in the foreground.
TEST(Lifecycle, StartUpHelpersHoldNeitherTheStartNorItsStreams) {
  struct {
    const char* kind;
    bool detached;
  } const cases[] = {
      {"group", false}, {"session", false}, {"chatty", false},
      {"group", true},  {"session", true},  {"chatty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.detached ? ", detached" : ", in the foreground"));
    ferryd_box box;
    leave_helper_at_startup(c.kind);
    int in_ends[2], out_ends[2];
    ASSERT_EQ(pipe2(in_ends, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out_ends, O_CLOEXEC), 0);
    common::unique_fd in_read(in_ends[0]), in_write(in_ends[1]);
    common::unique_fd out_read(out_ends[0]), out_write(out_ends[1]);
    sandbox::child_process::start_options options;
    options.stdin_fd = in_read.get();
    options.stdout_fd = out_write.get();
    options.stderr_fd = out_write.get();
    std::vector<std::string> argv = {sandbox::binary("ferryd")};
    if (!c.detached) argv.push_back("foreground");
    sandbox::child_process start(argv, options);
    in_read.reset();
    out_write.reset();

    if (c.detached) {
      ASSERT_EQ(start.wait(), 0) << "the start-up call waited for its helper";
    }
    ASSERT_TRUE(wait_serving());
    ASSERT_EQ(helpers().size(), 1u);
    const auto held = sandbox::open_files(helpers()[0]);
    EXPECT_EQ(held.count(file_of(in_write.get())), 0u) << "the helper holds the standard input";
    EXPECT_EQ(held.count(file_of(out_read.get())), 0u) << "the helper holds the start's output";

    if (c.detached) {
      EXPECT_TRUE(reaches_end(out_read.get(), std::chrono::seconds(20)));
      const pid_t pid = static_cast<pid_t>(std::stol(sandbox::read_file(pid_path)));
      ASSERT_EQ(kill(pid, SIGTERM), 0);
      EXPECT_EQ(sandbox::reap_adopted(pid), 0);
    } else {
      start.kill(SIGTERM);
      EXPECT_EQ(start.wait(), 0);
      EXPECT_TRUE(reaches_end(out_read.get(), std::chrono::seconds(20)));
    }
  }
}

TEST(Lifecycle, DetachesWithoutArguments) {
  ferryd_box box;
  auto launcher = start_ferryd({}, {});
  // The launching parent ends with 0, after the start-up call.
  ASSERT_EQ(launcher.wait(), 0);
  EXPECT_EQ(script_calls(), startup_only);
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::read_file(pid_path).empty(); }));
  const std::string content = sandbox::read_file(pid_path);
  ASSERT_EQ(content.back(), '\n');
  const pid_t pid = static_cast<pid_t>(std::stol(content));
  EXPECT_NE(pid, launcher.pid());
  EXPECT_EQ(sandbox::mode_of(pid_path), 0644u);
  ASSERT_TRUE(wait_serving());
  EXPECT_EQ(call("say_ok", "{}").out, "ok\n");

  // A session of its own, the standard streams on /dev/null, at "/".
  EXPECT_EQ(getsid(pid), pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) {
    char target[256] = {};
    ASSERT_GT(readlink((proc + fd).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  char cwd[256] = {};
  ASSERT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sandbox::reap_adopted(pid), 0);
}

// A PID file that cannot be made, or that takes no bytes (/dev/full, whose
// reads give NULs that name no process), is reported and costs nothing else.
TEST(Lifecycle, RunsOnWithoutAPidFile) {
  struct {
    const char* name;
    void (*spoil)();
    std::string report;
  } const cases[] = {
      {"no folder", [] { ASSERT_EQ(rmdir("/var/run/network"), 0); },
       "Can't create /var/run/network/ferryd.pid\n"},
      {"a full device", [] { ASSERT_EQ(symlink("/dev/full", pid_path.c_str()), 0); },
       "Can't write /var/run/network/ferryd.pid\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ferryd_box box;
    ASSERT_NO_FATAL_FAILURE(c.spoil());
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving()) << daemon.err();
    EXPECT_EQ(daemon.out(), c.report);
    EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

// When the PID file names no live process, the check lets a second one
// start; the bus refuses it the service, and it ends instead of serving
// nothing, leaving the PID file as it was: one naming the ended second
// instance would let every later start pass the check.
TEST(Lifecycle, SecondServerOfTheServiceEndsWithStatusOne) {
  struct {
    const char* name;
    std::optional<std::string> content;
  } const cases[] = {
      {"no file", std::nullopt},
      {"not a number", "ferryd\n"},
      {"ended process", std::to_string(sandbox::ended_pid()) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ferryd_box box;
    auto first = start_ferryd();
    ASSERT_TRUE(wait_serving()) << first.err();
    if (c.content) {
      sandbox::write_file(pid_path, *c.content);
    } else {
      ASSERT_EQ(unlink(pid_path.c_str()), 0);
    }
    auto second = start_ferryd();
    EXPECT_EQ(second.wait(), 1) << second.out() << second.err();
    if (c.content) {
      EXPECT_EQ(sandbox::read_file(pid_path), *c.content);
    } else {
      EXPECT_FALSE(sandbox::file_exists(pid_path));
    }
    EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
  }
}

// Two starts at the same instant (an init script and a supervisor, two
// `start`s at once): one serves, the other sees it running and ends with
// "daemon is running. exit." before running the start-up script, and the
// PID file names the one that serves. The winner may be a forked child,
// which holds the lock on after its parent.
// Unserialized, about every other round went wrong: 20 leave no doubt.
TEST(Lifecycle, StartsAtTheSameInstantServeOnce) {
  ferryd_box box;
  const std::string program = sandbox::binary("ferryd");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      unlink(pid_path.c_str());
    } else {
      sandbox::write_file(pid_path, std::to_string(sandbox::ended_pid()) + "\n");
    }
    const size_t calls_before = script_calls().size();
    // In half the rounds the second start detaches.
    sandbox::start_race race = sandbox::race_two_starts(
        {program, "foreground"},
        round % 4 >= 2 ? std::vector<std::string>{program}
                       : std::vector<std::string>{program, "foreground"},
        1, pid_path);
    ASSERT_GE(race.refused, 0) << race.report();
    EXPECT_EQ(race.starts[race.refused].out(), "daemon is running. exit.\n") << race.report();
    ASSERT_GT(race.server, 0) << race.report();
    ASSERT_TRUE(wait_serving());
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(race.server) + "\n");
    // Only the one that serves ran the start-up script.
    EXPECT_EQ(script_calls().size(), calls_before + 1);
    EXPECT_EQ(race.stop_server(), 0);
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(race.server) + "\n");
  }
}

// The PID file names the very process that starts (its own ID, left from
// an earlier boot): that is no other instance, in either mode.
TEST(Lifecycle, ItsOwnPidInThePidFileIsNoOtherInstance) {
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "foreground");
    ferryd_box box;
    sandbox::starting_gate gate;
    std::vector<std::string> argv = {sandbox::binary("ferryd")};
    if (!detached) argv.push_back("foreground");
    sandbox::child_process start = gate.start(argv);
    const std::string own = std::to_string(start.pid()) + "\n";
    sandbox::write_file(pid_path, own);
    ASSERT_TRUE(gate.release());
    if (!detached) {
      ASSERT_TRUE(wait_serving()) << start.out();
      EXPECT_EQ(sandbox::read_file(pid_path), own);
      start.kill(SIGTERM);
      EXPECT_EQ(start.wait(), 0);
      continue;
    }
    ASSERT_EQ(start.wait(), 0) << start.out();
    ASSERT_TRUE(sandbox::wait_until([&] {
      const std::string now = sandbox::read_file(pid_path);
      return !now.empty() && now != own;
    }));
    const pid_t child = static_cast<pid_t>(std::stol(sandbox::read_file(pid_path)));
    ASSERT_TRUE(wait_serving());
    ASSERT_EQ(kill(child, SIGTERM), 0);
    EXPECT_EQ(sandbox::reap_adopted(child), 0);
  }
}

// Started with SIGHUP ignored (nohup, some supervisors), the daemon leaves
// it so: a hang-up costs nothing, and SIGTERM still stops it cleanly. (Not
// ignored, SIGHUP stops it: ForegroundWithAnyArgumentAndStopSignals.)
TEST(Lifecycle, SighupIgnoredByTheStarterStaysIgnored) {
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "foreground");
    ferryd_box box;
    sandbox::child_process::start_options options;
    options.hangup_ignored = true;
    std::vector<std::string> argv = {sandbox::binary("ferryd")};
    if (!detached) argv.push_back("foreground");
    sandbox::child_process start(argv, options);
    pid_t pid = start.pid();
    if (detached) {
      ASSERT_EQ(start.wait(), 0) << start.err();
      ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::read_file(pid_path).empty(); }));
      pid = static_cast<pid_t>(std::stol(sandbox::read_file(pid_path)));
    }
    ASSERT_TRUE(wait_serving()) << start.err();
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
    EXPECT_EQ(call("say_ok", "{}").out, "ok\n");  // a stop would have begun by now
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(detached ? sandbox::reap_adopted(pid) : start.wait(), 0);
  }
}

}  // namespace
