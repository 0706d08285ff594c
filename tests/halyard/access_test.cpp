// Only root and the server's own user may call: a caller of another uid is
// stopped by the socket's mode, and one that gets past it (with
// CAP_DAC_OVERRIDE) by the peer check. The callers are real hyctl processes
// run under uid 65534.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "example_service.h"
#include "file_io.h"
#include "process.h"
#include "sandbox.h"
#include "spawn_child.h"

// A forked child gives up root, then executes hyctl, while the parent drains both output pipes and
// collects the exit status. The test does this twice against one running service, without and then
// with the capability, and tells the two refusals apart by their message. The handler's call
// counter must not move in either case. A final call as root gets its echo, so the refusals cannot
// come from a service that answers nobody.
extern char** environ;

namespace {

constexpr uid_t stranger = 65534;

struct outcome {
  int status = -1;
  std::string out, err;
};

// Runs hyctl as `stranger`, keeping CAP_DAC_OVERRIDE across exec when asked.
// Everything the child needs is prepared before fork: after it only system
// calls run.
outcome run_as_stranger(std::vector<std::string> args, bool override_permissions) {
  std::vector<std::string> argv;
  // Split at whitespace, so a value of two words puts two arguments before the hyctl path; unset
  // adds none.
  std::istringstream emulator(std::getenv("ROUTER_TEST_EMULATOR") ? std::getenv("ROUTER_TEST_EMULATOR") : "");
  for (std::string word; emulator >> word;) argv.push_back(word);
  argv.push_back(sandbox::binary("hyctl"));
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  // These pointers go into the strings of argv, which must not change from here until the exec.
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  int out[2], err[2];
  // The copies dup2 makes lack the close-on-exec flag, so hyctl inherits the pipes only as
  // descriptors 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 capability sets are 64 bits wide, passed as two 32-bit halves; CAP_DAC_OVERRIDE is
  // in the first.
  __user_cap_data_struct caps[2] = {};
  caps[0].effective = caps[0].permitted = caps[0].inheritable = 1u << CAP_DAC_OVERRIDE;

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Without this, leaving uid 0 would clear the permitted set and the capset below would fail.
    if (override_permissions && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) _exit(120);
    // Groups go first, because changing them needs the privilege that setresuid gives up.
    if (setgroups(0, nullptr) != 0 || setresgid(stranger, stranger, stranger) != 0 ||
        setresuid(stranger, stranger, stranger) != 0)
      _exit(121);
    // The uid change still empties the effective set, so capset restores it. Raising an ambient
    // capability requires it to be both permitted and inheritable.
    if (override_permissions &&
        (syscall(SYS_capset, &header, caps) != 0 ||
         prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) != 0))
      _exit(122);
    execve(c_argv[0], c_argv.data(), environ);
    _exit(123);
  }
  // While the parent held a write end, its reads would never see end of file.
  close(out[1]);
  close(err[1]);
  outcome result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  while (open_pipes > 0 && poll(fds, 2, 30000) > 0) {
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buffer[4096];
      const ssize_t got = common::read_some(p.fd, buffer, sizeof buffer);
      if (got > 0) {
        (p.fd == out[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      } else {
        close(p.fd);
        // poll skips negative descriptors.
        p.fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  const int status = common::wait_child(pid);
  // A child killed by signal 9 gives 137, as in a shell.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST(BusAccess, CallersOfAnotherUserAreTurnedAway) {
  ASSERT_EQ(geteuid(), 0u) << "this test needs root to play another user";
  example::reset();
  example::running_service service("guarded");
  struct row {
    const char* label;
    bool override_permissions;
    const char* says;
  };
  const row rows[] = {
      {"stopped by the socket's mode", false, "access to service \"guarded\" refused"},
      {"stopped by the peer check", true, "access denied"},
  };
  for (const auto& r : rows) {
    const int calls_before = example::handler_calls;
    outcome got = run_as_stranger({"call", "guarded", "echo", "secret"}, r.override_permissions);
    EXPECT_EQ(got.status, 3) << r.label << ": " << got.err;
    EXPECT_EQ(got.out, "") << r.label;
    EXPECT_EQ(got.err.rfind("hyctl: ", 0), 0u) << r.label << ": " << got.err;
    EXPECT_NE(got.err.find(r.says), std::string::npos) << r.label << ": " << got.err;
    EXPECT_EQ(example::handler_calls, calls_before) << r.label;
  }
  // The server's own user (root here) is served.
  sandbox::run_result own = sandbox::run({sandbox::binary("hyctl"), "call", "guarded", "echo", "mine"},
                                     {{"HALYARD_BUS_DIR=" + example::bus_dir()}, ""});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "mine");
}

}  // namespace
