#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sandbox {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stderr);
  std::_Exit(2);
}

std::string tool_path() { return std::string(ROUTER_SOURCE_DIR) + "/tools/sandbox"; }

std::vector<std::string> split_blanks(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Our own programs (and only those) run behind the target's emulator: the
// words that go in front of `program` (none without an emulator).
std::vector<std::string> emulator_for(const std::string& program) {
  const std::string build = ROUTER_BUILD_DIR;
  if (program.compare(0, build.size() + 1, build + "/") != 0) return {};
  return split_blanks(std::getenv("ROUTER_TEST_EMULATOR"));
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=/root",
      "LC_ALL=C",
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS",
                           "QEMU_LD_PREFIX", "ROUTER_TEST_EMULATOR"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

std::string make_temp_file(const std::string& stem) {
  std::string path = "/tmp/" + stem + ".XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot make a temporary file");
  close(fd);
  return path;
}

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
    for (pid_t pid : pids) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

int run_tool(std::vector<std::string> args) {
  args.insert(args.begin(), tool_path());
  Process tool(args);
  auto status = tool.wait(std::chrono::seconds(60));
  if (!status || *status != 0) {
    std::fprintf(stderr, "sandbox: %s failed: %s%s\n", args[1].c_str(), tool.out().c_str(),
                 tool.err().c_str());
    return -1;
  }
  return 0;
}

}  // namespace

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

Sandbox::Sandbox(const Layout& layout) {
  char pattern[] = "/tmp/sandbox.XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("cannot make the sandbox folder");
  root_ = pattern;
  const char* wan = layout.wan_library == WanLibrary::standin ? "standin" : "double";
  if (run_tool({"layout", root_, ROUTER_BUILD_DIR, wan}) != 0) {
    errno = EIO;
    fail("cannot lay the sandbox out");
  }
}

Sandbox::~Sandbox() {
  end_everything_we_started();
  run_tool({"unlayout", root_});
}

Process::Process(std::vector<std::string> argv, Options options)
    : out_path_(make_temp_file("sandbox-out")), err_path_(make_temp_file("sandbox-err")) {
  if (!argv.empty()) {
    const auto emulator = emulator_for(argv[0]);
    argv.insert(argv.begin(), emulator.begin(), emulator.end());
  }
  int in_fd = -1;
  if (options.stdin_fd >= 0) {
    in_fd = fcntl(options.stdin_fd, F_DUPFD_CLOEXEC, 0);
  } else {
    const std::string in_path = make_temp_file("sandbox-in");
    write_file(in_path, options.stdin_text, 0600);
    // Opened here rather than in the child: under qemu-user the spawn is a
    // plain fork, and the file would be gone before the child opened it.
    in_fd = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(in_path.c_str());
  }
  if (in_fd < 0) fail("cannot open the standard input file");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child starts with default signal dispositions and an empty mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  auto env = child_environment(options.env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  // posix_spawn sets no limits: the child inherits ours, lowered for the
  // moment of the spawn.
  rlimit ours{};
  getrlimit(RLIMIT_NOFILE, &ours);
  if (options.descriptor_limit != 0) {
    rlimit lowered = ours;
    lowered.rlim_cur = options.descriptor_limit;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) fail("cannot lower the descriptor limit");
  }
  int rc = posix_spawnp(&pid_, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
  if (options.descriptor_limit != 0) setrlimit(RLIMIT_NOFILE, &ours);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in_fd);
  if (rc != 0) {
    errno = rc;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {
  other.pid_ = -1;
  other.out_path_.clear();
  other.err_path_.clear();
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

void Process::kill(int signo) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string Process::out() const { return read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

StartingGate::StartingGate() : arrivals_(make_temp_file("sandbox-gate")) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail("cannot make the gate's pipe");
  read_end_ = ends[0];
  write_end_ = ends[1];
}

StartingGate::~StartingGate() {
  if (write_end_ >= 0) close(write_end_);
  close(read_end_);
  unlink(arrivals_.c_str());
}

Process StartingGate::start(const std::vector<std::string>& argv) {
  std::vector<std::string> gated = {"/bin/sh", "-c", "echo >> \"$0\"; read gate; exec \"$@\"",
                                    arrivals_};
  // The shell is what Process starts, so the emulator comes in here.
  if (!argv.empty()) {
    const auto emulator = emulator_for(argv[0]);
    gated.insert(gated.end(), emulator.begin(), emulator.end());
  }
  gated.insert(gated.end(), argv.begin(), argv.end());
  Process::Options options;
  options.stdin_fd = read_end_;
  Process started(std::move(gated), options);
  ++started_;
  return started;
}

bool StartingGate::release() {
  const bool arrived = wait_until([this] {
    const std::string lines = read_file(arrivals_);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) >= started_;
  });
  close(write_end_);
  write_end_ = -1;
  return arrived;
}

StartRace race_two_starts(const std::vector<std::string>& first,
                          const std::vector<std::string>& second, int refused_status,
                          const std::string& pid_path) {
  StartRace race;
  StartingGate gate;
  race.starts.push_back(gate.start(first));
  race.starts.push_back(gate.start(second));
  if (!gate.release()) return race;
  wait_until([&] {
    bool settled = false;
    for (int i = 0; i < 2; ++i) {
      if (!race.status[i]) race.status[i] = race.starts[i].wait(std::chrono::milliseconds(0));
      if (race.status[i] == refused_status && race.refused < 0) race.refused = i;
      settled = settled || (race.status[i] && *race.status[i] != 0);
    }
    return settled;
  });
  if (race.refused < 0) return race;
  const int other = 1 - race.refused;
  const bool detached = (other == 0 ? first : second).size() == 1;
  if (!detached) {
    race.server = race.starts[other].pid();
    return race;
  }
  race.status[other] = race.starts[other].wait();
  if (race.status[other] != 0) return race;
  wait_until([&] {
    const long named = std::atol(read_file(pid_path).c_str());
    if (named > 0 && named != race.starts[other].pid()) race.server = static_cast<pid_t>(named);
    return race.server > 0;
  });
  return race;
}

std::string StartRace::report() const {
  std::string text;
  for (int i = 0; i < 2 && i < static_cast<int>(starts.size()); ++i) {
    text += "start " + std::to_string(i) + ": " +
            (status[i] ? "status " + std::to_string(*status[i]) : std::string("running")) +
            ", stderr: " + starts[i].err() + "\n";
  }
  return text;
}

std::optional<int> StartRace::stop_server() {
  if (server <= 0 || ::kill(server, SIGTERM) != 0) return std::nullopt;
  for (Process& start : starts) {
    if (start.pid() == server) return start.wait();
  }
  return reap_adopted(server);
}

Result run(std::vector<std::string> argv, Process::Options options) {
  Process process(std::move(argv), std::move(options));
  auto status = process.wait(std::chrono::seconds(60));
  return {status ? *status : -1, process.out(), process.err()};
}

std::optional<int> reap_adopted(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  wait_until(
      [&] {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      timeout);
  return status;
}

pid_t ended_pid() {
  Process gone({"/bin/true"});
  gone.wait();
  return gone.pid();
}

std::vector<PidText> pid_texts_naming_no_process() {
  const long long self = getpid();
  const long long pid_max = std::stoll("0" + read_file("/proc/sys/kernel/pid_max"));
  return {
      {"zero", "0"},
      {"minus zero", "-0"},
      {"minus one", "-1"},
      {"our process group, negated", "-" + std::to_string(getpgrp())},
      {"one past pid_t", "2147483648"},
      {"wraps to 1 in 32 bits", "4294967297"},
      {"wraps to this process in 32 bits", std::to_string(4294967296LL + self)},
      {"wraps to 1 in 64 bits", "18446744073709551617"},
      {"beyond any width", "99999999999999999999999999"},
      {"above pid_max", std::to_string(pid_max + 1)},
  };
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& text, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  fchmod(fd, mode);
  close(fd);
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
