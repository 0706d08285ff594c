#include "sandbox.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fail.h"
#include "process.h"
#include "spawn_child.h"

namespace sandbox {
namespace {

std::string tool_path() { return std::string(ROUTER_SOURCE_DIR) + "/tools/sandbox"; }

ino_t mount_namespace_of(const std::string& pid) {
  struct stat st {};
  if (stat(("/proc/" + pid + "/ns/mnt").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Every process in this test's private mount namespace but the test itself:
// the children it started and whatever they detached.
std::vector<pid_t> processes_in_our_namespace() {
  std::vector<pid_t> pids;
  const ino_t ours = mount_namespace_of("self");
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
    if (mount_namespace_of(entry->d_name) == ours) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return pids;
}

void end_everything_we_started() {
  for (int round = 0; round < 50; ++round) {
    auto pids = processes_in_our_namespace();
    if (pids.empty()) return;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    // Ours (or adopted: we are a subreaper) are reaped here; the rest are
    // children of another process in the namespace and go when it is reaped.
    for (pid_t pid : pids) (void)common::wait_child(pid);
  }
}

int run_tool(std::vector<std::string> args) {
  args.insert(args.begin(), tool_path());
  child_process tool(args);
  auto status = tool.wait(std::chrono::seconds(60));
  if (!status || *status != 0) {
    std::fprintf(stderr, "sandbox: %s failed: %s%s\n", args[1].c_str(), tool.out().c_str(),
                 tool.err().c_str());
    return -1;
  }
  return 0;
}

}  // namespace

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stderr);
  std::_Exit(2);
}

void enter(bool own_network) {
  if (geteuid() != 0) {
    errno = EPERM;
    fail("the tests need root for their private mount namespace");
  }
  int flags = CLONE_NEWNS | (own_network ? CLONE_NEWNET : 0);
  if (unshare(flags) != 0) fail("cannot make a private mount namespace (unshare)");
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("cannot make the mounts private");
  if (own_network) {
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
      fail("cannot mount sysfs for the network namespace");
    if (std::system("ip link set lo up") != 0) fail("cannot bring up lo");
  }
  // Daemons that detach become our children, so nothing outlives the test.
  // qemu-user refuses the call; under it tools/target-emulator has set the
  // attribute already, natively, and it survives execve.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 &&
      !(errno == EINVAL && std::getenv("ROUTER_TEST_EMULATOR") != nullptr))
    fail("cannot become a subreaper");
}

box::box(const box_layout& layout) {
  char pattern[] = "/tmp/sandbox.XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make the sandbox folder");
  root_ = pattern;
  const char* wan = layout.wan_library == wan_link_library::standin ? "standin" : "double";
  if (run_tool({"layout", root_, ROUTER_BUILD_DIR, wan}) != 0) {
    errno = EIO;
    fail("cannot lay the sandbox out");
  }
}

box::~box() {
  end_everything_we_started();
  run_tool({"unlayout", root_});
}

std::string binary(const std::string& name) {
  static const std::pair<const char*, const char*> programs[] = {
      {"tavro_wmd", "monitor_daemon/tavro_wmd"},
      {"ferryd", "bridge_daemon/ferryd"},
      {"hyctl", "platform/halyard/hyctl"},
  };
  for (const auto& [program, path] : programs) {
    if (name == program) return std::string(ROUTER_BUILD_DIR) + "/" + path;
  }
  throw std::invalid_argument("no such program: " + name);
}

}  // namespace sandbox
