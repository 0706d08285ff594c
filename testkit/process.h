// Child processes of a test: the programs under test, run for real, with
// their standard output and error captured to files.
#ifndef TESTKIT_PROCESS_H
#define TESTKIT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace sandbox {

// A child process with its standard output and error captured to files.
class Process {
 public:
  struct Options {
    std::vector<std::string> env;  // "NAME=value" added to a plain system environment
    std::string stdin_text;        // fed on standard input, then end of file
    int stdin_fd = -1;             // when set: the child's standard input instead of stdin_text
    int stdout_fd = -1;            // when set: the child's standard output (out() is then empty)
    int stderr_fd = -1;            // when set: the child's standard error (err() is then empty)
    unsigned descriptor_limit = 0;  // when set: the child's soft RLIMIT_NOFILE
    bool hangup_ignored = false;    // started through nohup: SIGHUP ignored
  };
  // argv[0] is a program path; it runs behind the target's emulator when the
  // tests are given one (ROUTER_TEST_EMULATOR).
  Process(std::vector<std::string> argv, Options options);
  explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
  ~Process();  // SIGKILL and reap when still running
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void kill(int signo) const;
  // The exit status (0..255), or 128 + signal number; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_path_, err_path_;
};

// Programs that start at the same instant. Each waits at the gate (a shell
// blocked reading a pipe, its standard input) until release() closes the
// pipe's other end, which wakes every reader at once; it then execs the
// program, so Process::pid() is the program's own.
class StartingGate {
 public:
  StartingGate();
  ~StartingGate();
  StartingGate(const StartingGate&) = delete;
  StartingGate& operator=(const StartingGate&) = delete;

  // Starts `argv` behind the gate. The program's standard input is the
  // pipe, at its end once the gate is open.
  Process start(const std::vector<std::string>& argv);
  // Waits until every program started has reached the gate, then opens it.
  // False when one did not reach it in time.
  bool release();

 private:
  common::unique_fd read_end_, write_end_;
  std::string arrivals_;  // a file each waiting shell appends one line to
  std::size_t started_ = 0;
};

// Two starts of one daemon released at the same instant through a
// StartingGate. A start without arguments detaches: its launcher ends with 0
// once its child runs. Of two starts that serialize as they should, one
// serves and the other ends with the daemon's status for a running instance.
struct StartRace {
  std::vector<Process> starts;
  std::optional<int> status[2];  // of each start, once it has ended
  int refused = -1;              // the start that ended with the refused status; -1: none
  pid_t server = -1;             // the one that serves: the other start, or its child
  std::string report() const;    // statuses and standard errors, for a failure
  // SIGTERM to the server; its exit status once it has ended.
  std::optional<int> stop_server();
};
// Waits until a start has ended with `refused_status` (or with any other
// status but 0) and then finds the server; the child of a detached start is
// the process that the PID file at `pid_path` names once it is written.
StartRace race_two_starts(const std::vector<std::string>& first,
                          const std::vector<std::string>& second, int refused_status,
                          const std::string& pid_path);

// Runs to the end (with a time limit) and returns {status, stdout, stderr}.
struct Result {
  int status;
  std::string out, err;
};
Result run(std::vector<std::string> argv, Process::Options options = {});

// Reaps `pid`, a process the test adopted (it is a subreaper: a daemon that
// detached), and returns its exit status as Process::wait does; nullopt when
// it did not end in time.
std::optional<int> reap_adopted(pid_t pid,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A process ID that no process has any more (a child that has been reaped).
pid_t ended_pid();

// The files (device and inode) that process `pid` has open: a pipe's two
// ends are one file.
std::set<std::pair<dev_t, ino_t>> open_files(pid_t pid);

// Whether process `pid` has a descriptor open on `path`.
bool has_open(pid_t pid, const std::string& path);

// PID file texts that name no process, although a reading that keeps a sign
// or wraps a number into range finds a live one (every process, our own
// process group, process 1, this test process).
struct PidText {
  std::string name, text;
};
std::vector<PidText> pid_texts_naming_no_process();

}  // namespace sandbox

#endif
