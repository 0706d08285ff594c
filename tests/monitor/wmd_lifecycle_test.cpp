// The real tavro_wmd in a sandbox, with the WAN link library's test double at
// /usr/lib/libtavrosetup.so.1: exit statuses as a parent sees them, the PID
// file, foreground and detached runs, the single-instance check, start-up
// from the WAN information file, a normal stop, a SIGHUP the starter
// ignored, a standard output that stalls, and a log that is moved away or
// removed while the daemon serves. The start lock has a suite of its own
// (wmd_start_test.cpp).
#include <tavrosetup_double.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <halyard_client.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "golden.h"
#include "log_records.h"
#include "process.h"
#include "sandbox.h"
#include "wait_until.h"

namespace {

using Lines = std::vector<std::string>;
using wmd_test::golden;
using wmd_test::logged;
using wmd_test::logged_starting;

const char pid_path[] = "/var/run/network/tavro_wmd.pid";
const char device_info[] = "/etc/networkmanagement/device_info.json";

sandbox::Result hyctl(const std::string& method, const std::string& body = "") {
  return sandbox::run({sandbox::binary("hyctl"), "call", "TavroWmd", method, body});
}

Json::Value json(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value, false)) << text;
  return value;
}

bool serving() { return logged("[DEBUG] halyard start.") && hyctl("help").status == 0; }

// The lines of `wanted` appear in the log in this order (others may lie between).
void expect_in_order(const Lines& wanted) {
  const Lines lines = wmd_test::log_lines();
  auto at = lines.begin();
  for (const std::string& line : wanted) {
    at = std::find(at, lines.end(), line);
    ASSERT_NE(at, lines.end()) << "missing or out of order: " << line;
    ++at;
  }
}

class Lifecycle : public testing::Test {
 protected:
  sandbox::Sandbox box_;
};

TEST_F(Lifecycle, ForegroundRunServesAndStopsCleanly) {
  sandbox::write_file(device_info, R"({
    "wan_a": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 100},
    "wan_b": {"ifname": "eth2", "ip4_gw": "192.0.2.2", "tx_rate": 200}})");
  sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
  ASSERT_TRUE(sandbox::wait_until(serving)) << daemon.err();
  EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(daemon.pid()));
  EXPECT_TRUE(logged("[DEBUG] PID: " + std::to_string(daemon.pid())));
  EXPECT_TRUE(logged("[DEBUG] Exit tavro_wmd::77::reload_monitor_iface: 0"));

  EXPECT_EQ(hyctl("Add_monitor_iface", R"({"ifname": "eth3", "gateway": "192.0.2.3", "bandwidth": 5})")
                .status,
            0);
  const std::string listing = hyctl("Show_monitor_iface").out;
  for (const char* dev : {"\"eth1\"", "\"eth2\"", "\"eth3\""}) {
    EXPECT_NE(listing.find(dev), std::string::npos) << listing;
  }
  // A command's help is also printed on standard output.
  EXPECT_EQ(hyctl("help", R"({"method": "Setup_debug"})").out, golden("help_Setup_debug.txt"));

  daemon.kill(SIGTERM);
  ASSERT_EQ(daemon.wait(), 0);
  EXPECT_EQ(daemon.out(),
            "tavro_wmd entered foreground mode.\n" + golden("help_Setup_debug.txt") + "\n");
  expect_in_order({"[DEBUG] ===== Tavro_WMD START =====",
                   "[DEBUG] PID: " + std::to_string(daemon.pid()), "[DEBUG] halyard start.",
                   "[WARNING] onSignal: 15", "[WARNING] onSignal done.",
                   "[DEBUG] halyard freeing.", "[DEBUG] halyard free done.",
                   "[DEBUG] ===== Tavro_WMD STOP ====="});
  // The pool ends empty: every object destroyed, then the next-hop test stopped.
  Lines journal = tavrosetup_double::journal();
  auto stopped = std::find(journal.begin(), journal.end(), "Stop_nexthop_udp_test");
  ASSERT_NE(stopped, journal.end());
  Lines destroyed;
  for (auto it = journal.begin(); it != stopped; ++it) {
    if (it->rfind("destroy\t", 0) == 0) destroyed.push_back(*it);
  }
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(destroyed, (Lines{"destroy\teth1", "destroy\teth2", "destroy\teth3"}));
  EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(daemon.pid()));
}

TEST_F(Lifecycle, AnyArgumentKeepsItInTheForeground) {
  for (const Lines& args : {Lines{""}, Lines{"-d", "x"}}) {
    SCOPED_TRACE(args.size());
    Lines argv{sandbox::binary("tavro_wmd")};
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::Process daemon(argv);
    ASSERT_TRUE(sandbox::wait_until([&] {
      return sandbox::read_file(pid_path) == std::to_string(daemon.pid()) && serving();
    }));
    daemon.kill(SIGINT);
    ASSERT_EQ(daemon.wait(), 0);
    EXPECT_EQ(daemon.out(), "tavro_wmd entered foreground mode.\n");
    EXPECT_TRUE(logged("[WARNING] onSignal: 2"));
    sandbox::write_file(pid_path, "");
  }
}

TEST_F(Lifecycle, DetachedChildServesAndOwnsThePidFile) {
  sandbox::Process launcher({sandbox::binary("tavro_wmd")});
  ASSERT_EQ(launcher.wait(), 0);
  EXPECT_EQ(launcher.out(), "");
  ASSERT_TRUE(sandbox::wait_until(serving));
  const std::string recorded = sandbox::read_file(pid_path);
  ASSERT_FALSE(recorded.empty());
  ASSERT_EQ(recorded.find_first_not_of("0123456789"), std::string::npos) << recorded;
  const pid_t child = static_cast<pid_t>(std::stol(recorded));
  EXPECT_NE(child, launcher.pid());
  EXPECT_EQ(kill(child, 0), 0);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  EXPECT_EQ(sandbox::reap_adopted(child), 0);
  EXPECT_TRUE(logged("[DEBUG] ===== Tavro_WMD STOP ====="));
}

TEST_F(Lifecycle, SecondInstanceIsRefusedWhileTheFirstLives) {
  sandbox::Process first({sandbox::binary("tavro_wmd"), "foreground"});
  ASSERT_TRUE(sandbox::wait_until(serving));
  const std::string pid = std::to_string(first.pid());
  for (const Lines& argv : {Lines{sandbox::binary("tavro_wmd"), "foreground"},
                            Lines{sandbox::binary("tavro_wmd")}}) {
    SCOPED_TRACE(argv.size());
    sandbox::Result second = sandbox::run(argv);
    EXPECT_EQ(second.status, 71);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(sandbox::read_file(pid_path), pid);
  }
  EXPECT_EQ(logged_starting("[ERROR] TAVRO_WMD is now running"),
            (Lines{"[ERROR] TAVRO_WMD is now running, PID: " + pid,
                   "[ERROR] TAVRO_WMD is now running, PID: " + pid}));
  EXPECT_EQ(hyctl("help").status, 0);
}

struct PidFileCase {
  std::string text;
  bool refused;
};

TEST_F(Lifecycle, PidFileLeftBehind) {
  const pid_t ended = sandbox::ended_pid();
  const std::string alive = std::to_string(getpid());  // any live process counts
  std::vector<PidFileCase> cases = {
      {"", false},
      {"abc", false},
      {" \n\t", false},
      {std::to_string(ended), false},
      {std::to_string(ended) + "\n", false},
      {alive, true},
      {" \n" + alive + "\n", true},
      {alive + "abc", true},
      {"+" + alive, true},
  };
  // Numbers that cannot name a process: ferryd reads them alike.
  for (const sandbox::PidText& t : sandbox::pid_texts_naming_no_process())
    cases.push_back({t.text, false});
  for (const PidFileCase& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    sandbox::write_file(pid_path, c.text);
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    if (c.refused) {
      EXPECT_EQ(daemon.wait(), 71);
      EXPECT_EQ(daemon.out(), "");
      EXPECT_EQ(sandbox::read_file(pid_path), c.text);
      continue;
    }
    // Started, and the file overwritten with its own ID, digits only.
    ASSERT_TRUE(sandbox::wait_until([&] {
      return sandbox::read_file(pid_path) == std::to_string(daemon.pid()) && serving();
    }));
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

// A PID file that is a link to a missing file (into a folder emptied since)
// holds no start: the PID is written through the link.
TEST_F(Lifecycle, StartsThroughALinkToAMissingPidFile) {
  const char* target = "/var/run/network/elsewhere.pid";
  ASSERT_EQ(symlink(target, pid_path), 0);
  sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
  ASSERT_TRUE(sandbox::wait_until([&] {
    return sandbox::read_file(target) == std::to_string(daemon.pid()) && serving();
  })) << daemon.err();
  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

TEST_F(Lifecycle, PidFileThatCannotBeOpenedEndsWith56) {
  ASSERT_EQ(rmdir("/var/run/network"), 0);
  sandbox::Result foreground = sandbox::run({sandbox::binary("tavro_wmd"), "foreground"});
  EXPECT_EQ(foreground.status, 56);
  EXPECT_EQ(logged_starting("[ERROR] Open PID file: "),
            Lines{"[ERROR] Open PID file: /var/run/network/tavro_wmd.pid failed."});

  // Detached, the launcher has already ended with 0 when the child fails.
  sandbox::Process launcher({sandbox::binary("tavro_wmd")});
  ASSERT_EQ(launcher.wait(), 0);
  int status = 0;
  pid_t child = 0;
  ASSERT_TRUE(sandbox::wait_until([&] {
    child = waitpid(-1, &status, WNOHANG);
    return child > 0;
  }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 56);
  EXPECT_EQ(logged_starting("[ERROR] Open PID file: ").size(), 2u);
}

// A PID file that takes no bytes (/dev/full, whose reads give NULs that name
// no process) is logged with the reason, and the daemon serves on.
TEST_F(Lifecycle, PidFileThatCannotBeWrittenIsLogged) {
  ASSERT_EQ(symlink("/dev/full", pid_path), 0);
  sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
  ASSERT_TRUE(sandbox::wait_until(serving)) << daemon.err();
  EXPECT_EQ(logged_starting("[ERROR] Write PID file: "),
            Lines{"[ERROR] Write PID file: /var/run/network/tavro_wmd.pid failed: " +
                  std::string(std::strerror(ENOSPC))});
  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

// The program needs libtavrosetup.so.1 to start at all, so the loader must
// still find it by its soname; only the fixed path must be gone. The test
// moves the library to another folder of the sandbox's /usr and names that
// folder in LD_LIBRARY_PATH, which the loader honours for sonames and
// dlopen() ignores for an absolute path.
TEST_F(Lifecycle, LibraryMissingAtItsPathEndsWith51) {
  ASSERT_EQ(mkdir("/usr/lib/wan-moved", 0755), 0);
  ASSERT_EQ(rename("/usr/lib/libtavrosetup.so.1", "/usr/lib/wan-moved/libtavrosetup.so.1"), 0);
  sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"},
                          {{"LD_LIBRARY_PATH=/usr/lib/wan-moved"}, ""});
  EXPECT_EQ(daemon.wait(), 51) << daemon.err();
  EXPECT_EQ(logged_starting("[ERROR] Link lib: "),
            Lines{"[ERROR] Link lib: /usr/lib/libtavrosetup.so.1 failed."});
  EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(daemon.pid()));
  EXPECT_FALSE(logged("[DEBUG] halyard start."));
}

TEST_F(Lifecycle, UnusableWanInformationFileStillServes) {
  // Valid, but larger than any device's file may be.
  const std::string too_large = R"({"wan_a": {"ifname": "eth1"})" + std::string(2u << 20, ' ') + "}";
  const char* files[] = {
      nullptr,  // no file at all
      "not json",
      R"({"wan_a": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": "fast"}})",
      R"({"wan_a": "eth1"})",
      too_large.c_str(),
  };
  for (const char* text : files) {
    SCOPED_TRACE(text == nullptr ? "missing" : std::string(text).substr(0, 80));
    if (text == nullptr) {
      unlink(device_info);
    } else {
      sandbox::write_file(device_info, text);
    }
    unlink(wmd_test::log_path);
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    ASSERT_TRUE(sandbox::wait_until(serving));
    EXPECT_TRUE(logged("[ERROR] Startup reloading monitor iface failed."));
    EXPECT_EQ(hyctl("Show_monitor_iface").out, golden("reply_show_nothing.txt"));
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    sandbox::write_file(pid_path, "");
  }
}

// The double's journal lines of one kind, by their second field.
std::map<std::string, int> journaled(const Lines& journal, const std::string& call,
                                     const std::string& ending = "") {
  std::map<std::string, int> count;
  for (const std::string& line : journal) {
    if (line.rfind(call + "\t", 0) != 0) continue;
    if (!ending.empty() && (line.size() < ending.size() ||
                            line.compare(line.size() - ending.size(), ending.size(), ending) != 0))
      continue;
    const std::string rest = line.substr(call.size() + 1);
    ++count[rest.substr(0, rest.find('\t'))];
  }
  return count;
}

// Every monitor object the library made (a Create_wm_obj that returned 0)
// has been destroyed.
void expect_every_object_destroyed(const Lines& journal) {
  EXPECT_EQ(journaled(journal, "Create_wm_obj", "\t0"), journaled(journal, "destroy"));
}

TEST_F(Lifecycle, StopSignalsStopCleanly) {
  sandbox::write_file(device_info, R"({"wan_a": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 1}})");
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    unlink(wmd_test::log_path);
    tavrosetup_double::clear_journal();
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    ASSERT_TRUE(sandbox::wait_until([&] {
      return sandbox::read_file(pid_path) == std::to_string(daemon.pid()) && serving();
    }));
    daemon.kill(signo);
    ASSERT_EQ(daemon.wait(), 0);
    expect_in_order({"[WARNING] onSignal: " + std::to_string(signo), "[WARNING] onSignal done.",
                     "[DEBUG] halyard freeing.", "[DEBUG] halyard free done.",
                     "[DEBUG] ===== Tavro_WMD STOP ====="});
    const Lines journal = tavrosetup_double::journal();
    EXPECT_EQ(journaled(journal, "destroy"), (std::map<std::string, int>{{"eth1", 1}}));
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(daemon.pid()));
  }
}

// The library raising in the middle of a stop: the stop still completes.
TEST_F(Lifecycle, StopCompletesWhenTheLibraryRaises) {
  sandbox::write_file(device_info, R"({"wan_a": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 1}})");
  tavrosetup_double::set_control(
      json(R"({"throw": {"Stop_nexthop_udp_test": ["*"]}})"));
  sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
  ASSERT_TRUE(sandbox::wait_until(serving));
  daemon.kill(SIGTERM);
  ASSERT_EQ(daemon.wait(), 0) << daemon.err();
  expect_in_order({"[WARNING] onSignal: 15",
                   "[ERROR] Error: tavrosetup double: Stop_nexthop_udp_test ",
                   "[WARNING] onSignal done.", "[DEBUG] halyard free done.",
                   "[DEBUG] ===== Tavro_WMD STOP ====="});
  expect_every_object_destroyed(tavrosetup_double::journal());
}

// Handlers still running when the stop empties the pool: an Add or a Reload
// that takes the pool's lock after it must not leave an object behind.
// Starting an object takes a while (the double waits), so requests queue
// on the lock while the stop arrives.
TEST_F(Lifecycle, StopWhileAddsAndReloadsRunLeavesNoObject) {
  tavrosetup_double::set_control(json(R"({"delay": {"start": 2},
      "wan_info": {"records": {"a": {"ifname": "wan1"}, "b": {"ifname": "wan2"},
                               "c": {"ifname": "wan3"}}}})"));
  constexpr int clients = 12;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    tavrosetup_double::clear_journal();
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    ASSERT_TRUE(sandbox::wait_until([&] {
      return sandbox::read_file(pid_path) == std::to_string(daemon.pid()) && serving();
    }));
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < 1000; ++i) {
          const bool reload = (i + c) % 3 == 0;
          const std::string body =
              reload ? "" : R"({"ifname": "c)" + std::to_string(c) + "-" + std::to_string(i) +
                                R"(", "gateway": "192.0.2.1", "bandwidth": 1})";
          if (hy_call("TavroWmd", reload ? "Reload_monitor_iface" : "Add_monitor_iface", body,
                      nullptr, nullptr, 20000) != HY_CALL_OK)
            return;  // the service has stopped
          ++answered;
        }
      });
    }
    ASSERT_TRUE(sandbox::wait_until([&] { return answered >= 24; }));
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    for (auto& t : threads) t.join();
    const Lines journal = tavrosetup_double::journal();
    EXPECT_FALSE(journaled(journal, "Create_wm_obj", "\t0").empty());
    expect_every_object_destroyed(journal);
  }
}

// A second instance that passes the PID check (the file is gone, or names
// a process that has ended) but cannot create the service, which the first
// instance holds: it undoes its start and ends with 1.
TEST_F(Lifecycle, RefusedStartLeavesNothingBehind) {
  sandbox::write_file(device_info, R"({
    "wan_a": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 100},
    "wan_b": {"ifname": "eth2", "ip4_gw": "192.0.2.2", "tx_rate": 200}})");
  sandbox::Process first({sandbox::binary("tavro_wmd"), "foreground"});
  ASSERT_TRUE(sandbox::wait_until([&] {
    return sandbox::read_file(pid_path) == std::to_string(first.pid()) && serving();
  }));
  const std::string listing = hyctl("Show_monitor_iface").out;
  const std::optional<std::string> found[] = {std::nullopt, std::to_string(sandbox::ended_pid())};
  for (const std::optional<std::string>& pid_file : found) {
    SCOPED_TRACE(pid_file.value_or("no PID file"));
    if (pid_file) {
      sandbox::write_file(pid_path, *pid_file);
    } else {
      unlink(pid_path);
    }
    tavrosetup_double::clear_journal();
    sandbox::Result second = sandbox::run({sandbox::binary("tavro_wmd"), "foreground"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(sandbox::file_exists(pid_path), pid_file.has_value());
    EXPECT_EQ(sandbox::read_file(pid_path), pid_file.value_or(""));
    const Lines journal = tavrosetup_double::journal();
    EXPECT_EQ(journaled(journal, "Create_wm_obj", "\t0"),
              (std::map<std::string, int>{{"eth1", 1}, {"eth2", 1}}));
    expect_every_object_destroyed(journal);
    EXPECT_TRUE(logged("[ERROR] Start refused: the service TavroWmd could not be created."));
    // The first instance goes on serving with its own pool.
    EXPECT_EQ(hyctl("Show_monitor_iface").out, listing);
  }
  first.kill(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// Two starts at the same instant (an init script and a supervisor, two
// `start`s at once): one serves, the other sees it running and is refused
// as a second instance, and the PID file names the one that serves. The
// winner may be a forked child, which holds the lock on after its parent.
// Unserialized, about every other round went wrong: 20 leave no doubt.
TEST_F(Lifecycle, StartsAtTheSameInstantServeOnce) {
  const std::string program = sandbox::binary("tavro_wmd");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      unlink(pid_path);
    } else {
      sandbox::write_file(pid_path, std::to_string(sandbox::ended_pid()));
    }
    // In half the rounds the second start detaches.
    sandbox::StartRace race = sandbox::race_two_starts(
        {program, "foreground"}, round % 4 >= 2 ? Lines{program} : Lines{program, "foreground"},
        71, pid_path);
    ASSERT_GE(race.refused, 0) << race.report();
    ASSERT_GT(race.server, 0) << race.report();
    ASSERT_TRUE(sandbox::wait_until(serving));
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(race.server));
    EXPECT_TRUE(logged("[ERROR] TAVRO_WMD is now running, PID: " + std::to_string(race.server)));
    EXPECT_EQ(race.stop_server(), 0);
    EXPECT_EQ(sandbox::read_file(pid_path), std::to_string(race.server));
  }
}

// Started with SIGHUP ignored (nohup, some supervisors), the daemon leaves
// it so: a hang-up costs nothing, and SIGTERM still stops it cleanly. (Not
// ignored, SIGHUP stops it: StopSignalsStopCleanly.)
TEST(Signals, SighupIgnoredByTheStarterStaysIgnored) {
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "foreground");
    sandbox::Sandbox box;
    sandbox::Process::Options options;
    options.hangup_ignored = true;
    Lines argv{sandbox::binary("tavro_wmd")};
    if (!detached) argv.push_back("foreground");
    sandbox::Process start(argv, options);
    pid_t pid = start.pid();
    if (detached) {
      ASSERT_EQ(start.wait(), 0) << start.err();
    }
    ASSERT_TRUE(sandbox::wait_until([&] {
      const std::string named = sandbox::read_file(pid_path);
      if (!named.empty()) pid = static_cast<pid_t>(std::stol(named));
      return (!detached || !named.empty()) && serving();
    })) << start.err();
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_EQ(hyctl("help").status, 0);
    EXPECT_EQ(hyctl("help").status, 0);  // a stop would have begun by now
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(detached ? sandbox::reap_adopted(pid) : start.wait(), 0);
    EXPECT_EQ(logged_starting("[WARNING] onSignal: "), Lines{"[WARNING] onSignal: 15"});
  }
}

// Help texts go to standard output too; a reader of it that went away must
// cost the daemon nothing.
TEST_F(Lifecycle, StandardOutputWithoutAReaderKeepsItServing) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(close(ends[0]), 0);
  sandbox::Process::Options options;
  options.stdout_fd = ends[1];
  sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"}, options);
  ASSERT_EQ(close(ends[1]), 0);
  ASSERT_TRUE(sandbox::wait_until(serving)) << daemon.err();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(hyctl("help", R"({"method": "Setup_debug"})").out, golden("help_Setup_debug.txt"))
        << "call " << i;
  }
  daemon.kill(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}


// What standard output was, for the test that holds its other end.
enum class Output { pipe, socket, terminal, file, null };

struct StandardOutput {
  int daemon_end = -1;  // the daemon's standard output (the test keeps a copy)
  int reader = -1;      // the end nobody reads until the end of the test; -1: none
  std::string path;     // the file, for Output::file
  ~StandardOutput() {
    if (daemon_end >= 0) close(daemon_end);
    if (reader >= 0) close(reader);
  }
};

void make_output(Output kind, StandardOutput& out) {
  int ends[2] = {-1, -1};
  switch (kind) {
    case Output::pipe:
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      out.reader = ends[0];
      out.daemon_end = ends[1];
      break;
    case Output::socket: {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      out.reader = ends[0];
      out.daemon_end = ends[1];
      // As small as the kernel allows, so that it fills as soon as a journal's.
      const int size = 1;
      ASSERT_EQ(setsockopt(out.daemon_end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
      break;
    }
    case Output::terminal: {
      out.reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(out.reader, 0);
      ASSERT_EQ(grantpt(out.reader), 0);
      ASSERT_EQ(unlockpt(out.reader), 0);
      out.daemon_end = open(ptsname(out.reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(out.daemon_end, 0);
      // Bytes as they are written: no line feed made into two bytes.
      termios raw{};
      ASSERT_EQ(tcgetattr(out.daemon_end, &raw), 0);
      cfmakeraw(&raw);
      ASSERT_EQ(tcsetattr(out.daemon_end, TCSANOW, &raw), 0);
      break;
    }
    case Output::file:
      out.path = "/var/run/network/stdout.txt";
      out.daemon_end = open(out.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(out.daemon_end, 0);
      break;
    case Output::null:
      out.daemon_end = open("/dev/null", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(out.daemon_end, 0);
      break;
  }
}

// What the output holds once its reader reads at last: until `expected`
// bytes came, or none came for a while (a terminal hands its bytes on from
// a kernel worker, not at once).
std::string drain(const StandardOutput& out, size_t expected) {
  if (!out.path.empty()) return sandbox::read_file(out.path);
  std::string text;
  if (out.reader < 0) return text;
  char buffer[65536];
  while (text.size() < expected) {
    pollfd ready{out.reader, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1 || (ready.revents & POLLIN) == 0) break;
    const ssize_t n = read(out.reader, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Standard output whose reader is alive but has stopped reading (a stalled
// supervisor or log collector): well over what it holds of help texts from
// many callers at once. Help and Show keep answering; what did not fit is
// dropped and counted in records, what did fit is there whole; and the
// status flags of the descriptor the daemon shares with its starter stay
// as they were.
TEST(StandardOutput, AStalledOutputHoldsNoRequest) {
  const std::string text = golden("help_Nexthop_Ping_Test.txt");
  const std::string line = text + "\n";
  const std::string banner = "tavro_wmd entered foreground mode.\n";
  constexpr int clients = 8, calls_each = 80;  // about 150 KB of help texts
  struct {
    const char* name;
    Output kind;
    bool stalls;
  } const cases[] = {
      {"pipe", Output::pipe, true},          {"socket", Output::socket, true},
      {"terminal", Output::terminal, true},  {"file", Output::file, false},
      {"/dev/null", Output::null, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Sandbox box;
    StandardOutput out;
    make_output(c.kind, out);
    if (HasFatalFailure()) return;
    const int flags = fcntl(out.daemon_end, F_GETFL);
    sandbox::Process::Options options;
    options.stdout_fd = out.daemon_end;
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"}, options);
    ASSERT_TRUE(sandbox::wait_until(serving)) << daemon.err();

    std::atomic<int> printed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < calls_each; ++i) {
          std::string reply, error;
          if (hy_call("TavroWmd", "help", R"({"method": "Nexthop_Ping_Test"})", &reply, &error,
                      20000) != HY_CALL_OK || reply != text) {
            ADD_FAILURE() << "help: " << error << reply;
            return;
          }
          ++printed;
          if (i % 10 != 0) continue;
          if (hy_call("TavroWmd", "Show_monitor_iface", "", &reply, &error, 20000) != HY_CALL_OK ||
              json(reply)["data"]["command"] != "Show_monitor_iface") {
            ADD_FAILURE() << "Show: " << error << reply;
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(printed, clients * calls_each);
    EXPECT_EQ(fcntl(out.daemon_end, F_GETFL), flags);

    // Every print that lost bytes has its record, with the running total.
    size_t dropped = 0, last_total = 0;
    for (const std::string& record : logged_starting("[WARNING] Help print cut short: ")) {
      size_t took = 0, of = 0, total = 0;
      ASSERT_EQ(std::sscanf(record.c_str(),
                            "[WARNING] Help print cut short: standard output took %zu of %zu "
                            "bytes; %zu bytes dropped so far.",
                            &took, &of, &total),
                3)
          << record;
      EXPECT_EQ(of, line.size());
      dropped += of - took;
      last_total = std::max(last_total, total);
    }
    EXPECT_EQ(last_total, dropped);
    const size_t printed_bytes = banner.size() + line.size() * clients * calls_each;
    const std::string shown = drain(out, printed_bytes - std::min(dropped, printed_bytes));
    if (c.stalls) {
      EXPECT_GT(dropped, 0u);
    } else {
      EXPECT_EQ(dropped, 0u);
    }
    if (c.kind != Output::null) {
      EXPECT_EQ(shown.size() + dropped, printed_bytes);
      ASSERT_EQ(shown.compare(0, banner.size(), banner), 0) << shown.substr(0, 80);
    }
    if (c.kind == Output::pipe || c.kind == Output::file) {
      // One write per print, far below what a pipe writes at once: whole texts.
      for (size_t at = banner.size(); at < shown.size(); at += line.size())
        ASSERT_EQ(shown.compare(at, line.size(), line), 0) << "at " << at;
    }
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

// The log removed or moved away (as rotation tools do) while the daemon
// serves: the next record starts a new file at the path, the old file stops
// growing, and the new one rolls over at 1 MiB like the first.
TEST(LogFile, RemovedOrMovedWhileServingStartsANewFile) {
  const std::string log = wmd_test::log_path;
  const std::string moved = log + ".moved";
  const auto call = [](const std::string& method, const std::string& body) {
    std::string error;
    return hy_call("TavroWmd", method, body, nullptr, &error, 20000);
  };
  struct {
    const char* name;
    bool move;  // else remove
  } const cases[] = {{"moved away", true}, {"removed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Sandbox box;
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    ASSERT_TRUE(sandbox::wait_until(serving)) << daemon.err();
    struct stat before {};
    ASSERT_EQ(stat(log.c_str(), &before), 0);
    if (c.move) {
      ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(log.c_str()), 0);
    }
    const size_t old_size = sandbox::read_file(moved).size();

    for (int i = 0; i < 40; ++i) ASSERT_EQ(call("help", ""), HY_CALL_OK);
    struct stat after {};
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(logged_starting("[DEBUG] command: help").size(), 40u);
    if (c.move) {
      EXPECT_EQ(sandbox::read_file(moved).size(), old_size) << "the moved file still grows";
    }

    // About 1.5 MiB of records: the new file rolls over once.
    const std::string body(60000, 'a');
    for (int i = 0; i < 25; ++i) ASSERT_EQ(call("Del_monitor_iface", body), HY_CALL_OK);
    EXPECT_TRUE(sandbox::file_exists(log + ".1"));
    for (const std::string& path : {log, log + ".1"}) {
      ASSERT_EQ(stat(path.c_str(), &after), 0);
      EXPECT_LE(after.st_size, 1048576 + 65536) << path;
    }
    if (c.move) {
      EXPECT_EQ(sandbox::read_file(moved).size(), old_size) << "the moved file still grows";
    }
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

}  // namespace
