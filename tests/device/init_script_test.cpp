// The init scripts' helper, daemon-ctl, run by dash and by BusyBox's sh (the
// device's shell) against the real daemons installed at their device paths
// in the sandbox: a start whose daemon cannot write its PID file stops what
// it started, status, start and stop find a daemon whose PID file is
// missing or empty by its program's path, two starts at once leave one
// instance serving, and status tells root and a user who is not root alike
// what it can.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferryd_fixture.h"
#include "file_io.h"
#include "files.h"
#include "process.h"
#include "sandbox.h"
#include "wait_until.h"

namespace {

const std::string daemon_ctl = "/usr/lib/router-daemons/daemon-ctl";
const std::string run_folder = "/var/run/network";

struct Shell {
  const char* name;
  std::vector<std::string> argv;
};

void PrintTo(const Shell& shell, std::ostream* out) { *out << shell.name; }

const Shell shells[] = {
    {"dash", {"/bin/dash"}},
    {"busybox", {"/bin/busybox", "sh"}},
};

struct Daemon {
  std::string name, service;
  std::string program() const { return "/usr/sbin/" + name; }
  std::string pid_file() const { return run_folder + "/" + name + ".pid"; }
};

const Daemon tavro_wmd{"tavro_wmd", "TavroWmd"};
const Daemon ferryd{"ferryd", "ferryd"};

void install(const std::string& from, const std::string& to) {
  sandbox::write_file(to, sandbox::read_file(from), 0755);
}

// What the folder of the PID files is for one case.
enum class Folder { full, read_only };

// A tmpfs over /var/run/network for the life of the object: full (a file
// can be made, not written) or read-only.
class OddFolder {
 public:
  explicit OddFolder(Folder kind) {
    const bool full = kind == Folder::full;
    if (mount("odd", run_folder.c_str(), "tmpfs", full ? 0 : MS_RDONLY,
              full ? "size=64k,mode=0755" : "mode=0755") != 0)
      throw std::runtime_error(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
    if (full) fill(run_folder + "/filler");
  }
  ~OddFolder() { umount2(run_folder.c_str(), MNT_DETACH); }
  OddFolder(const OddFolder&) = delete;
  OddFolder& operator=(const OddFolder&) = delete;

 private:
  static void fill(const std::string& path) {
    const common::unique_fd fd = common::open_file(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (!fd.valid()) throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    const std::string block(4096, 'x');
    while (common::write_all(fd.get(), block)) {
    }
    if (errno != ENOSPC) throw std::runtime_error("cannot fill " + path + ": " + std::strerror(errno));
  }
};

// /proc mounted anew for the life of the object, showing users other than
// root only their own processes.
class HiddenProcesses {
 public:
  HiddenProcesses() {
    if (mount("proc", "/proc", "proc", 0, "hidepid=2") != 0)
      throw std::runtime_error(std::string("cannot mount /proc: ") + std::strerror(errno));
  }
  ~HiddenProcesses() { umount2("/proc", MNT_DETACH); }
  HiddenProcesses(const HiddenProcesses&) = delete;
  HiddenProcesses& operator=(const HiddenProcesses&) = delete;
};

// Who runs the script: root, or a user who is not (nobody's uid and gid, no
// groups), whom the kernel does not show the program of root's processes.
enum class Caller { root, user };

// What status says: its exit status and its line.
struct Said {
  int status;
  std::string out;
};

std::string pid_in(const Daemon& daemon) {
  std::string pid = sandbox::read_file(daemon.pid_file());
  pid.erase(pid.find_last_not_of('\n') + 1);  // ferryd ends it with a line feed
  return pid;
}

class InitScript : public testing::TestWithParam<Shell> {
 protected:
  InitScript() {
    install(sandbox::binary("tavro_wmd"), tavro_wmd.program());
    install(sandbox::binary("ferryd"), ferryd.program());
    install(sandbox::binary("hyctl"), "/usr/bin/hyctl");
    mkdir("/usr/lib/router-daemons", 0755);
    install(std::string(ROUTER_SOURCE_DIR) + "/device/daemon-ctl", daemon_ctl);
  }

  sandbox::Result ctl(const Daemon& daemon, const std::string& action, Caller caller = Caller::root) {
    std::vector<std::string> argv;
    if (caller == Caller::user)
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
    argv.insert(argv.end(), {daemon_ctl, daemon.name, action});
    return sandbox::run(argv);
  }

  // status as root and as a user who is not root; no `user`: not checked.
  void expect_status(const Daemon& daemon, const Said& root, const std::optional<Said>& user) {
    const auto as_root = ctl(daemon, "status");
    EXPECT_EQ(as_root.status, root.status) << "as root: " << as_root.out << as_root.err;
    EXPECT_EQ(as_root.out, root.out) << "as root";
    if (!user) return;
    const auto as_user = ctl(daemon, "status", Caller::user);
    EXPECT_EQ(as_user.status, user->status) << "as a user: " << as_user.out << as_user.err;
    EXPECT_EQ(as_user.out, user->out) << "as a user";
  }

  // Live processes of the program in this sandbox (zombies have ended).
  static std::vector<std::string> instances(const Daemon& daemon) {
    return ferryd_test::running_with(daemon.program());
  }

  static bool on_bus(const Daemon& daemon) {
    const auto listed = sandbox::run({"/usr/bin/hyctl", "list"});
    return ("\n" + listed.out).find("\n" + daemon.service + "\n") != std::string::npos;
  }

  ferryd_test::Box box;  // the sandbox, with the management script ferryd's start calls
};

struct UnwritableCase {
  const Daemon* daemon;
  Folder folder;
};

TEST_P(InitScript, StartThatCannotWriteThePidFileStopsWhatItStarted) {
  const UnwritableCase cases[] = {
      {&tavro_wmd, Folder::full},
      {&ferryd, Folder::full},
      {&ferryd, Folder::read_only},  // tavro_wmd ends by itself there
  };
  for (const auto& c : cases) {
    const Daemon& daemon = *c.daemon;
    SCOPED_TRACE(daemon.name + (c.folder == Folder::full ? ", full folder" : ", read-only folder"));
    OddFolder folder(c.folder);
    const auto started = ctl(daemon, "start");
    EXPECT_EQ(started.status, 1) << started.out << started.err;
    EXPECT_NE(started.out.find("could not be written"), std::string::npos) << started.out;
    EXPECT_EQ(instances(daemon), std::vector<std::string>{}) << started.out;
    EXPECT_FALSE(on_bus(daemon));
    const auto status = ctl(daemon, "status");
    EXPECT_NE(status.status, 0) << status.out;
  }
}

TEST_P(InitScript, StatusStartAndStopFindADaemonWhosePidFileIsMissingOrEmpty) {
  struct Case {
    const Daemon* daemon;
    bool remove;  // else emptied
  };
  const Case cases[] = {
      {&tavro_wmd, true}, {&tavro_wmd, false}, {&ferryd, true}, {&ferryd, false}};
  for (const auto& c : cases) {
    const Daemon& daemon = *c.daemon;
    SCOPED_TRACE(daemon.name + (c.remove ? ", PID file removed" : ", PID file emptied"));
    const auto started = ctl(daemon, "start");
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    std::string pid = sandbox::read_file(daemon.pid_file());
    pid.erase(pid.find_last_not_of('\n') + 1);  // ferryd ends it with a line feed
    ASSERT_EQ(instances(daemon).size(), 1u);
    if (c.remove) {
      ASSERT_EQ(std::remove(daemon.pid_file().c_str()), 0);
    } else {
      sandbox::write_file(daemon.pid_file(), "");
    }

    const auto status = ctl(daemon, "status");
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(status.out, daemon.name + ": running (pid " + pid + ")\n");
    // A second start neither starts another instance nor fails.
    const auto again = ctl(daemon, "start");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(instances(daemon).size(), 1u);

    const auto stopped = ctl(daemon, "stop");
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    EXPECT_EQ(stopped.out, daemon.name + ": stopped\n");
    EXPECT_EQ(instances(daemon), std::vector<std::string>{});
    EXPECT_FALSE(on_bus(daemon));
    EXPECT_FALSE(sandbox::file_exists(daemon.pid_file()));
    EXPECT_EQ(ctl(daemon, "status").status, 3);
  }
}

TEST_P(InitScript, StatusOfARunningDaemonWhoeverAsks) {
  enum class Situation { pid_file, pid_file_emptied, pid_file_removed, processes_hidden };
  for (const Daemon* daemon : {&tavro_wmd, &ferryd}) {
    const std::string& name = daemon->name;
    const auto started = ctl(*daemon, "start");
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    const std::string pid = pid_in(*daemon);
    const std::string pid_file = sandbox::read_file(daemon->pid_file());
    const Said running{0, name + ": running (pid " + pid + ")\n"};
    const Said unknown{4, name + ": status unknown: pid " + pid + " may be " + name +
                              ", but this user may not read its program\n"};
    const Said hidden{4, name + ": status unknown: /proc hides the processes of other users\n"};
    const struct {
      const char* label;
      Situation situation;
      Said root, user;
    } cases[] = {
        {"its PID file", Situation::pid_file, running, running},
        {"an empty PID file", Situation::pid_file_emptied, running, unknown},
        {"no PID file", Situation::pid_file_removed, running, unknown},
        {"/proc hiding other users' processes", Situation::processes_hidden, running, hidden},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ", " + c.label);
      std::optional<HiddenProcesses> hiding;
      switch (c.situation) {
        case Situation::pid_file: break;
        case Situation::pid_file_emptied: sandbox::write_file(daemon->pid_file(), ""); break;
        case Situation::pid_file_removed: std::remove(daemon->pid_file().c_str()); break;
        case Situation::processes_hidden: hiding.emplace(); break;
      }
      expect_status(*daemon, c.root, c.user);
      hiding.reset();
      sandbox::write_file(daemon->pid_file(), pid_file);
    }
    const auto stopped = ctl(*daemon, "stop");
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  }
}

// A number the kernel gave to another process is no daemon. Root tells by
// the program, a user by its name; a process of the daemon's name in another
// mount namespace (a container's) has a PID file of its own.
TEST_P(InitScript, StatusOfAStoppedDaemonWhoeverAsks) {
  enum class PidFile { none, ended, other };  // other: names the case's other process
  for (const Daemon* daemon : {&tavro_wmd, &ferryd}) {
    const std::string& name = daemon->name;
    const std::string namesake = "/usr/local/bin/" + name;  // a sleep by the daemon's name
    install("/bin/sleep", namesake);
    const Said not_running{3, name + ": not running\n"};
    const Said stale{1, name + ": not running, but " + daemon->pid_file() + " exists\n"};
    const struct {
      const char* label;
      std::vector<std::string> other;  // a process that runs meanwhile, and its name
      std::string other_name;
      PidFile pid_file;
      Said root;
      std::optional<Said> user;
    } cases[] = {
        {"no PID file", {}, "", PidFile::none, not_running, not_running},
        {"a PID file of a process that ended", {}, "", PidFile::ended, stale, stale},
        {"a PID file naming another program", {"/bin/sleep", "600"}, "sleep", PidFile::other, stale,
         stale},
        // A user who may not read the program has only the name to go by.
        {"a PID file naming another program of its name", {namesake, "600"}, name, PidFile::other,
         stale, std::nullopt},
        {"its name in another mount namespace",
         {"/usr/bin/unshare", "--mount", "--propagation", "private", namesake, "600"}, name,
         PidFile::none, not_running, not_running},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ", " + c.label);
      std::optional<sandbox::Process> other;
      if (!c.other.empty()) {
        other.emplace(c.other);
        const std::string comm = "/proc/" + std::to_string(other->pid()) + "/comm";
        ASSERT_TRUE(sandbox::wait_until([&] { return sandbox::read_file(comm) == c.other_name + "\n"; }));
      }
      if (c.pid_file == PidFile::ended) sandbox::write_file(daemon->pid_file(), std::to_string(sandbox::ended_pid()));
      if (c.pid_file == PidFile::other) sandbox::write_file(daemon->pid_file(), std::to_string(other->pid()));
      expect_status(*daemon, c.root, c.user);
      std::remove(daemon->pid_file().c_str());
    }
  }
}

// Two starts at the same instant (an init script and a supervisor, say):
// one instance serves, the PID file names it, and neither start fails.
TEST_P(InitScript, TwoStartsAtOnceLeaveOneInstanceServing) {
  for (const Daemon* daemon : {&tavro_wmd, &ferryd}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(daemon->name + ", round " + std::to_string(round));
      std::vector<std::string> argv = GetParam().argv;
      argv.insert(argv.end(), {daemon_ctl, daemon->name, "start"});
      sandbox::StartingGate gate;
      std::vector<sandbox::Process> starts;
      starts.push_back(gate.start(argv));
      starts.push_back(gate.start(argv));
      ASSERT_TRUE(gate.release());
      for (sandbox::Process& start : starts) {
        EXPECT_EQ(start.wait(), std::optional<int>(0)) << start.out() << start.err();
      }
      ASSERT_EQ(instances(*daemon).size(), 1u) << starts[0].out() << starts[1].out();
      std::string pid = sandbox::read_file(daemon->pid_file());
      pid.erase(pid.find_last_not_of('\n') + 1);  // ferryd ends it with a line feed
      EXPECT_EQ(sandbox::read_file("/proc/" + pid + "/cmdline"), daemon->program() + '\0')
          << "the PID file names " << pid;
      EXPECT_TRUE(on_bus(*daemon));
      const auto stopped = ctl(*daemon, "stop");
      ASSERT_EQ(stopped.status, 0) << stopped.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, InitScript, testing::ValuesIn(shells),
                         [](const testing::TestParamInfo<Shell>& shell) { return shell.param.name; });

}  // namespace
