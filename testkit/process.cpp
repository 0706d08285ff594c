/*
 * Starts programs as children of the test, captures what they write in temporary files and
 * collects how they end. child_process is the base: its constructor builds the command line,
 * environment and descriptors and spawns, wait() reaps, and the destructor kills what was not
 * reaped and removes the files. starting_gate starts shells that stop at a shared pipe until
 * release(), and race_two_starts() uses it to let two daemons start at the same moment. A status
 * is the exit code, or 128 plus the signal's number, so SIGKILL (9) reads as 137.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fail.h"
#include "file_io.h"
#include "files.h"
#include "spawn_child.h"
#include "wait_until.h"

namespace sandbox {
namespace {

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
  // The slash keeps a sibling out: with /b/out as the build folder, /b/out/x matches and /b/out2/x
  // does not.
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
                           "QEMU_LD_PREFIX", "ROUTER_TEST_EMULATOR", "G_SLICE"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into `words`, which must outlive them unchanged; the null at the end is how
// exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) out.push_back(word.data());
  out.push_back(nullptr);
  return out;
}

std::string make_temp_file(const std::string& stem) {
  std::string path = "/tmp/" + stem + ".XXXXXX";
  const common::unique_fd fd(mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) fail("cannot make a temporary file");
  return path;
}

// The child's standard input: a copy of `fd` when it is set, else a file
// holding `text`. Opened here rather than in the child: under qemu-user the
// spawn is a plain fork, and the file would be gone before the child opened
// it.
common::unique_fd standard_input(int fd, const std::string& text) {
  if (fd >= 0) return common::unique_fd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  const std::string path = make_temp_file("sandbox-in");
  write_file(path, text, 0600);
  common::unique_fd in = common::open_file(path.c_str(), O_RDONLY);
  unlink(path.c_str());
  return in;
}

// One of the files that capture the child's output.
common::unique_fd output_file(const std::string& path) {
  common::unique_fd fd = common::open_file(path.c_str(), O_WRONLY | O_TRUNC);
  if (!fd.valid()) fail("cannot open " + path);
  return fd;
}

}  // namespace

child_process::child_process(std::vector<std::string> argv, start_options options)
    : out_path_(make_temp_file("sandbox-out")), err_path_(make_temp_file("sandbox-err")) {
  if (!argv.empty()) {
    const auto emulator = emulator_for(argv[0]);
    // The emulator goes in first and nohup later, both at the front: the final order is nohup,
    // emulator, program, arguments.
    argv.insert(argv.begin(), emulator.begin(), emulator.end());
  }
  // A spawned child starts with every signal at its default action; nohup
  // ignores SIGHUP and execs the program, which inherits that.
  if (options.hangup_ignored) argv.insert(argv.begin(), "/usr/bin/nohup");
  const common::unique_fd in = standard_input(options.stdin_fd, options.stdin_text);
  if (!in.valid()) fail("cannot open the standard input file");
  const common::unique_fd out =
      options.stdout_fd < 0 ? output_file(out_path_) : common::unique_fd();
  const common::unique_fd err =
      options.stderr_fd < 0 ? output_file(err_path_) : common::unique_fd();

  auto env = child_environment(options.env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  common::child_setup setup;
  setup.in_fd = in.get();
  setup.out_fd = options.stdout_fd >= 0 ? options.stdout_fd : out.get();
  setup.err_fd = options.stderr_fd >= 0 ? options.stderr_fd : err.get();
  setup.env = c_env.data();
  // In the test's own process group, as a program started from its shell.
  setup.own_group = false;
  // A lowered limit below is the whole process's: no other start may see it.
  static std::mutex limit_lock;
  std::lock_guard<std::mutex> one_at_a_time(limit_lock);
  // posix_spawn sets no limits: the child inherits ours, lowered for the
  // moment of the spawn.
  rlimit ours{};
  getrlimit(RLIMIT_NOFILE, &ours);
  if (options.descriptor_limit != 0) {
    rlimit lowered = ours;
    // Only the soft limit drops; the hard one stays, so the old value can be set again without
    // privilege.
    lowered.rlim_cur = options.descriptor_limit;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) fail("cannot lower the descriptor limit");
  }
  const int rc = common::spawn_child(&pid_, c_argv[0], c_argv.data(), setup);
  // Restored before rc is looked at, so a failed spawn does not leave the test process with the
  // lowered limit.
  if (options.descriptor_limit != 0) setrlimit(RLIMIT_NOFILE, &ours);
  if (rc != 0) {
    errno = rc;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
}

child_process::child_process(child_process&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {
  // With no pid and no paths the moved-from object's destructor does nothing; otherwise it would
  // kill the child and delete the files that now belong to this one.
  other.pid_ = -1;
  other.out_path_.clear();
  other.err_path_.clear();
}

child_process::~child_process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    (void)common::wait_child(pid_);
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

void child_process::kill(int signo) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

// Polls every 5 ms instead of blocking, so that the deadline can be kept. A timeout of 0 asks
// once. The status is stored, so later calls return it without waitpid, which would fail for a
// reaped child.
std::optional<int> child_process::wait(std::chrono::milliseconds timeout) {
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

std::string child_process::out() const { return read_file(out_path_); }
std::string child_process::err() const { return read_file(err_path_); }

starting_gate::starting_gate() : arrivals_(make_temp_file("sandbox-gate")) {
  int ends[2];
  // O_CLOEXEC keeps the write end out of the started programs: a copy held there would keep the
  // shells' read waiting after release() closes ours.
  if (pipe2(ends, O_CLOEXEC) != 0) fail("cannot make the gate's pipe");
  read_end_.reset(ends[0]);
  write_end_.reset(ends[1]);
}

starting_gate::~starting_gate() { unlink(arrivals_.c_str()); }

child_process starting_gate::start(const std::vector<std::string>& argv) {
  // The shell appends a line to the arrivals file ($0), blocks in read on the pipe, and then execs
  // the program in its own place, so the pid of the returned child_process becomes the program's.
  std::vector<std::string> gated = {"/bin/sh", "-c", "echo >> \"$0\"; read gate; exec \"$@\"",
                                    arrivals_};
  // The shell is what child_process starts, so the emulator comes in here.
  if (!argv.empty()) {
    const auto emulator = emulator_for(argv[0]);
    gated.insert(gated.end(), emulator.begin(), emulator.end());
  }
  gated.insert(gated.end(), argv.begin(), argv.end());
  child_process::start_options options;
  options.stdin_fd = read_end_.get();
  child_process started(std::move(gated), options);
  ++started_;
  return started;
}

bool starting_gate::release() {
  const bool arrived = wait_until([this] {
    const std::string lines = read_file(arrivals_);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')) >= started_;
  });
  // Closing the last write end gives the waiting shells end-of-file at once. It happens even when
  // some did not arrive in time, so none stays blocked.
  write_end_.reset();
  return arrived;
}

// Works in two steps: wait until a start ends with a nonzero status, then find the server the
// other one left running. An early return leaves the fields not yet found as they were, so a
// caller must check `refused` and `server`.
start_race race_two_starts(const std::vector<std::string>& first,
                          const std::vector<std::string>& second, int refused_status,
                          const std::string& pid_path) {
  start_race race;
  starting_gate gate;
  race.starts.push_back(gate.start(first));
  race.starts.push_back(gate.start(second));
  if (!gate.release()) return race;
  wait_until([&] {
    bool settled = false;
    for (int i = 0; i < 2; ++i) {
      if (!race.status[i]) race.status[i] = race.starts[i].wait(std::chrono::milliseconds(0));
      if (race.status[i] == refused_status && race.refused < 0) race.refused = i;
      // A start that ended with 0 may have detached its server, so it does not settle the race;
      // the other start still has to fail.
      settled = settled || (race.status[i] && *race.status[i] != 0);
    }
    return settled;
  });
  if (race.refused < 0) return race;
  const int other = 1 - race.refused;
  // A command of one word is taken as one that detaches: its start must exit with 0 and the
  // server's pid comes from the pid file. With any argument the start is the server itself.
  const bool detached = (other == 0 ? first : second).size() == 1;
  if (!detached) {
    race.server = race.starts[other].pid();
    return race;
  }
  race.status[other] = race.starts[other].wait();
  if (race.status[other] != 0) return race;
  wait_until([&] {
    const long named = std::atol(read_file(pid_path).c_str());
    // A missing or empty file reads as 0 and polling goes on; the pid of the start itself, already
    // ended, is not accepted either.
    if (named > 0 && named != race.starts[other].pid()) race.server = static_cast<pid_t>(named);
    return race.server > 0;
  });
  return race;
}

std::string start_race::report() const {
  std::string text;
  for (int i = 0; i < 2 && i < static_cast<int>(starts.size()); ++i) {
    text += "start " + std::to_string(i) + ": " +
            (status[i] ? "status " + std::to_string(*status[i]) : std::string("running")) +
            ", stderr: " + starts[i].err() + "\n";
  }
  return text;
}

std::optional<int> start_race::stop_server() {
  if (server <= 0 || ::kill(server, SIGTERM) != 0) return std::nullopt;
  // A server that is one of the starts is reaped through its own object, which then knows not to
  // signal that pid again.
  for (child_process& start : starts) {
    if (start.pid() == server) return start.wait();
  }
  return reap_adopted(server);
}

run_result run(std::vector<std::string> argv, child_process::start_options options) {
  child_process process(std::move(argv), std::move(options));
  auto status = process.wait(std::chrono::seconds(60));
  // -1 cannot be a real status, and means none came within 60 seconds; the child is then killed
  // when `process` goes out of scope.
  return {status ? *status : -1, process.out(), process.err()};
}

std::optional<int> reap_adopted(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  wait_until(
      [&] {
        int raw = 0;
        // Both 0 (still running) and -1 (not, or not yet, our child) mean another try until the
        // timeout.
        if (waitpid(pid, &raw, WNOHANG) != pid) return false;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
      },
      timeout);
  return status;
}

pid_t ended_pid() {
  child_process gone({"/bin/true"});
  gone.wait();
  return gone.pid();
}

std::set<std::pair<dev_t, ino_t>> open_files(pid_t pid) {
  std::set<std::pair<dev_t, ino_t>> files;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = readdir(dir)) {
    struct stat st {};
    // stat follows the link in /proc to the open file, so files compare by device and inode,
    // whatever their names.
    if (entry->d_name[0] != '.' && stat((folder + "/" + entry->d_name).c_str(), &st) == 0)
      files.insert({st.st_dev, st.st_ino});
  }
  closedir(dir);
  return files;
}

bool has_open(pid_t pid, const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && open_files(pid).count({st.st_dev, st.st_ino}) != 0;
}

std::vector<pid_text> pid_texts_naming_no_process() {
  const long long self = getpid();
  const long long pid_max = std::stoll("0" + read_file("/proc/sys/kernel/pid_max"));
  // The wrapping entries become a valid pid when truncated: for pid 1234, 4294967296 + 1234 has
  // 1234 in its low 32 bits, so a parser must check the range before narrowing.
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

}  // namespace sandbox
