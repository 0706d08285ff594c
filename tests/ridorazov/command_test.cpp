// exec and system_cmd through real shells and real children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ridorazov.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process.h"
#include "sandbox.h"

namespace {

TEST(Exec, ReturnsTheWholeOutputAsItIs) {
  sandbox::Sandbox box;
  struct Case {
    const char* cmd;
    std::string out;
  } cases[] = {
      {"printf ab", "ab"},
      {"printf 'ab\\n'", "ab\n"},
      {"printf 'a\\n\\nb\\n\\n'", "a\n\nb\n\n"},
      {"true", ""},
      {"printf 'a\\000b'", std::string("a\0b", 3)},
      {"echo out; echo err >&2; exit 3", "out\n"},   // a failing command
      {"/no/such/program", ""},                      // one that cannot run
      {"echo \"$0\" '$HOME' \"a;b\"", "/bin/sh $HOME a;b\n"},  // through /bin/sh -c
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(exec(c.cmd), c.out);
  }
}

TEST(Exec, LargeOutputArrivesWhole) {
  sandbox::Sandbox box;
  std::ostringstream expected;
  for (int i = 1; i <= 700000; ++i) expected << i << '\n';  // about 4.7 MiB
  const std::string out = exec("seq 1 700000");
  EXPECT_EQ(out.size(), expected.str().size());
  EXPECT_TRUE(out == expected.str());
}

TEST(Exec, WaitsForTheCommandToEnd) {
  sandbox::Sandbox box;
  EXPECT_EQ(exec("sleep 0.3; echo done > /run/marker; echo ok"), "ok\n");
  EXPECT_EQ(sandbox::read_file("/run/marker"), "done\n");
}

// Descriptors open in this process without close-on-exec; a child may see
// only those besides 0, 1 and 2.
std::set<std::string> inheritable_descriptors() {
  std::set<std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == ::dirfd(dir)) continue;
    int flags = ::fcntl(std::atoi(name.c_str()), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(name);
  }
  ::closedir(dir);
  return fds;
}

TEST(Exec, ChildInheritsNoExtraDescriptor) {
  sandbox::Sandbox box;
  // Descriptors of the kind a daemon holds, all close-on-exec.
  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  int file = ::open("/run/held", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);

  std::set<std::string> allowed = inheritable_descriptors();
  allowed.insert({"0", "1", "2"});
  // The shell lists its own descriptors while the child ls runs; the pipe
  // exec reads from must not be among them, only the write end as 1.
  std::istringstream listing(exec("ls /proc/$$/fd"));
  std::set<std::string> seen;
  for (std::string fd; listing >> fd;) seen.insert(fd);
  ASSERT_TRUE(seen.count("1"));
  for (const std::string& fd : seen) EXPECT_TRUE(allowed.count(fd)) << "inherited descriptor " << fd;

  std::istringstream again(exec("ls /proc/$$/fd"));
  std::set<std::string> seen_again;
  for (std::string fd; again >> fd;) seen_again.insert(fd);
  EXPECT_EQ(seen_again, seen) << "the second child sees what the first did: nothing leaked";
  ::close(held[0]);
  ::close(held[1]);
  ::close(file);
}

TEST(Exec, ConcurrentCallsEachGetTheirOwnChild) {
  sandbox::Sandbox box;
  constexpr int threads = 8;
  constexpr int calls = 15;
  std::vector<std::thread> workers;
  std::vector<int> wrong(threads, 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &wrong] {
      for (int i = 0; i < calls; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // Alternate with system_cmd: its wait must not reap exec's child.
        if (i % 2 == 0) {
          if (exec(("echo " + tag).c_str()) != tag + "\n") ++wrong[t];
        } else if (system_cmd(("exit " + std::to_string(t + 1)).c_str()) != t + 1) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The shell a command runs in starts as any program would, whatever the
// calling thread blocks or the process ignores, and leads a process group of
// its own.
TEST(Commands, ChildStartsCleanInAGroupOfItsOwn) {
  sandbox::Sandbox box;
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {}, pipe_before {}, hup_before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &pipe_before), 0);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &hup_before), 0);

  // The shell's PID, its process group, and its blocked and ignored signals.
  const char* report =
      "echo $$; cut -d' ' -f5 /proc/$$/stat; grep -E '^Sig(Blk|Ign)' /proc/$$/status | cut -f2";
  const std::string from_exec = exec(report);
  ASSERT_EQ(system_cmd(("{ " + std::string(report) + "; } > /run/report").c_str()), 0);
  const std::string from_system_cmd = sandbox::read_file("/run/report");

  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  sigaction(SIGPIPE, &pipe_before, nullptr);
  sigaction(SIGHUP, &hup_before, nullptr);
  for (const auto& [name, out] : {std::pair{"exec", from_exec}, {"system_cmd", from_system_cmd}}) {
    SCOPED_TRACE(name);
    std::istringstream lines(out);
    std::string pid, group, blocked_mask, ignored_mask;
    ASSERT_TRUE(lines >> pid >> group >> blocked_mask >> ignored_mask) << out;
    EXPECT_EQ(group, pid) << "not the leader of a group of its own";
    EXPECT_NE(group, std::to_string(getpgrp()));
    EXPECT_EQ(std::stoull(blocked_mask, nullptr, 16), 0u) << out;
    // Signals 1 to 31; the C library keeps its own above them.
    EXPECT_EQ(std::stoull(ignored_mask, nullptr, 16) & 0x7fffffffu, 0u) << out;
  }
}

// This process's standard streams, replaced for the life of the object:
// standard input by a pipe, standard output and error by files. Nothing
// may be printed meanwhile (a test's failures are written on standard
// output).
class OwnStandardStreams {
 public:
  OwnStandardStreams() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int made[3] = {ends[0], ::open("/run/out", flags, 0644), ::open("/run/err", flags, 0644)};
    input_writer_ = ends[1];
    std::fflush(nullptr);
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::dup2(made[fd], fd);
      ::close(made[fd]);
      struct stat st {};
      ::fstat(fd, &st);
      files_.insert({st.st_dev, st.st_ino});
    }
  }
  ~OwnStandardStreams() {
    std::fflush(nullptr);
    for (int fd = 0; fd < 3; ++fd) {
      ::dup2(saved_[fd], fd);
      ::close(saved_[fd]);
    }
    ::close(input_writer_);
  }
  OwnStandardStreams(const OwnStandardStreams&) = delete;
  OwnStandardStreams& operator=(const OwnStandardStreams&) = delete;

  const std::set<std::pair<dev_t, ino_t>>& files() const { return files_; }

 private:
  int saved_[3] = {-1, -1, -1};
  int input_writer_ = -1;
  std::set<std::pair<dev_t, ino_t>> files_;
};

// What a command writes on its standard streams reaches the caller's.
TEST(Commands, OutputReachesTheCallersStreams) {
  sandbox::Sandbox box;
  std::string from_exec;
  int from_system_cmd = -1;
  {
    OwnStandardStreams streams;
    from_exec = exec("echo out; echo err >&2");
    from_system_cmd = system_cmd("echo out; echo err >&2");
  }
  EXPECT_EQ(from_exec, "out\n");
  EXPECT_EQ(from_system_cmd, 0);
  EXPECT_EQ(sandbox::read_file("/run/out"), "out\n");  // system_cmd's only
  EXPECT_EQ(sandbox::read_file("/run/err"), "err\nerr\n");
}

// A command that leaves a helper running with its standard streams (a
// background job, one in a session of its own) is done once its shell has
// ended: the call returns, and the helper holds none of the caller's
// streams.
TEST(Commands, HelpersLeftRunningHoldNeitherTheCallNorTheCallersStreams) {
  struct {
    const char* name;
    std::string (*call)(const char*);
    std::string result;
  } const calls[] = {
      {"exec", [](const char* cmd) { return exec(cmd); }, "ok\n"},
      {"system_cmd", [](const char* cmd) { return std::to_string(system_cmd(cmd)); }, "0"},
  };
  for (const auto& call : calls) {
    for (const char* helper : {"sleep 600", "setsid sleep 600"}) {
      SCOPED_TRACE(std::string(call.name) + ", " + helper);
      sandbox::Sandbox box;
      const std::string cmd = std::string(helper) + " & echo $! > /run/helper; echo ok";
      bool returned = false;
      std::string result;
      std::set<std::pair<dev_t, ino_t>> ours, held;
      {
        OwnStandardStreams streams;
        ours = streams.files();
        auto running = std::async(std::launch::async, call.call, cmd.c_str());
        // The drain after the shell's end lasts a second at most; the helper
        // runs for 600 s.
        returned = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        const pid_t pid = static_cast<pid_t>(std::stol(sandbox::read_file("/run/helper")));
        held = sandbox::open_files(pid);
        if (!returned) ::kill(pid, SIGKILL);
        result = running.get();
      }
      EXPECT_TRUE(returned) << "the call waited for the helper";
      EXPECT_EQ(result, call.result);
      for (const auto& file : ours) EXPECT_EQ(held.count(file), 0u) << "a stream of ours is held";
    }
  }
}

TEST(SystemCmd, ReturnsTheExitStatus) {
  sandbox::Sandbox box;
  struct Case {
    const char* cmd;
    int status;
  } cases[] = {
      {"true", 0},
      {"exit 3", 3},
      {"false", 1},
      {"kill -KILL $$", 128 + 9},
      {"kill -TERM $$", 128 + 15},
      {"/no/such/program 2>/dev/null", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(system_cmd(c.cmd), c.status);
  }
  EXPECT_EQ(system_cmd("sleep 0.3; echo done > /run/marker"), 0);
  EXPECT_EQ(sandbox::read_file("/run/marker"), "done\n") << "returns only once the command ended";
}

}  // namespace
