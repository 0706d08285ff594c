// ferryd's process-wide objects and the functions that share them.
//
// Threads: the main thread runs main() and blocks in hy_start(); the bus runs
// service_handler() on its workers and the stop callback on a thread of its
// own; the watcher thread runs ipsec_log_handler(); during a stop one more
// thread ends the daemon's children (children.cpp). They share only run_flag
// (atomic) and the logging library.
#ifndef BRIDGE_DAEMON_FERRYD_H
#define BRIDGE_DAEMON_FERRYD_H

#include <halyard.h>
#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

// main.cpp
extern std::atomic<bool> run_flag;  // the watcher goes on while true

// request.cpp: what a request asks of the script, decided from its method
// and body alone (no record, no process).
//
// The longest text one argument of the script can carry: the kernel takes
// at most 131072 bytes for one argument string, its NUL included.
constexpr std::size_t argument_limit = 131071;
// What a body makes of its request.
enum class body_answer {
  script,      // the script runs with the text
  not_json,    // "Json parse failed."
  over_bound,  // "Json parse failed.", without the reader: its tree would pass the bound
  raised,      // "Json parse failed.": the reader raised (a nesting past its limit, memory)
  too_long,    // no script, an empty reply: the text is longer than an argument can carry
};
struct request_body {
  body_answer answer = body_answer::script;
  // script: what the script gets, the body up to its first NUL (empty when
  // the length is 0) with every trailing line feed and carriage return
  // removed.
  std::string text;
  // too_long: the length of that text; otherwise the body's up to its NUL.
  std::size_t length = 0;
  std::size_t estimate = 0;  // over_bound: what its tree could take
  char raised[128] = "";     // raised: the start of what the reader raised
};
// The argument bound, then the JSON check (unless the length is 0): a text
// too long for the script is refused before any tree is built. Raises only
// when memory runs out for the copy of the text.
request_body check_request(const char* body, int length);
// `text` without the line feeds and carriage returns at its end.
std::string_view without_line_ends(std::string_view text);
// Removes every line feed and carriage return at the end of `text`.
void strip_line_ends(std::string& text);
// python, the script's path, the method, the text: the script's command.
std::vector<std::string> script_command(const std::string& method, const std::string& text);
// The command's words joined by single blanks, as the "cmd: " record writes
// them: the method and the text escaped as request text (from_request.h),
// so a line feed in either writes no line of its own into the log.
std::string command_record(const std::string& method, const std::string& text);

// bridge.cpp
void service_handler(const char* method, hy_io* io, int fd);
// Writes the script's standard output into `reply` as it arrives.
void run_management_script(const std::string& method, const std::string& text, hy_io* reply);
// "other" when NALOG is set (to anything, even empty), else "default".
const char* select_logger_id();

// children.cpp: at a stop, the daemon's children still running (the
// management scripts, the compression script) get stop_grace_ms to end by
// themselves; what is left then gets SIGTERM to its process group, and
// SIGKILL stop_kill_after_ms later.
constexpr int stop_grace_ms = 5000;
constexpr int stop_kill_after_ms = 2000;
void start_ending_children();  // from the moment the stop begins
void finish_ending_children();  // once nothing can start a child any more

// ipsec_watcher.cpp
void* ipsec_log_handler(void*);

// The IPsec log the watcher keeps bounded.
constexpr const char* ipsec_log_path = "/var/log/network/ipsec.log";

// log_watch.cpp: the watcher's inotify state, its descriptor and the
// watches on the log and on the log's folder (-1 while there is none).
constexpr int rearm_interval_ms = 1000;
struct log_watch {
  common::unique_fd inotify;
  int folder_wd = -1;
  int file_wd = -1;
  // Adds both watches on a fresh descriptor; false when the log itself
  // cannot be watched.
  bool arm();
  // Takes in one record: when it says the log was replaced, moves the file
  // watch onto the file now at the path; when it says the folder has gone
  // (deleted, moved away, its file system unmounted), drops both watches.
  // Returns whether the record costs a measurement of the log.
  bool follow(const inotify_event& event);
  // While the folder is not watched, how long the wait for notifications
  // may last before rearm() tries again: rearm_interval_ms; -1 while it is,
  // as its own records tell when the log comes back.
  int rearm_wait_ms() const;
  // When the folder is not watched and is back at its path, watches it and
  // the log in it again. Returns whether the log is watched anew (it then
  // costs a measurement).
  bool rearm();
};

// rotation_pace.cpp: when the compression script may run. The watcher
// asks measured() at each measurement of a notification and runs the script
// when it says so, tells ran() what the run left, waits for notifications
// at most wait_ms(), and when that wait ends with due_now() measures once
// more and asks measured() again.
constexpr int64_t rotate_limit = 5242880;
constexpr std::chrono::milliseconds rotation_hold{1000};
struct rotation_pace {
  using clock = std::chrono::steady_clock;
  // Set while a run that left the file above the limit holds the next one.
  std::optional<clock::time_point> held_until;
  // A measurement during the hold found the file above the limit.
  bool due = false;
  // Whether a measurement of `size` at `now` runs the script now. During a
  // hold it never does: above the limit the run becomes due, at or below it
  // the hold ends.
  bool measured(int64_t size, clock::time_point now);
  // A run ended at `end`, leaving the file at `size`.
  void ran(int64_t size, clock::time_point end);
  // How long the wait for notifications may last: -1 for as long as it
  // takes, else the milliseconds until a due run may start.
  int wait_ms(clock::time_point now) const;
  // Whether a run held back is due now.
  bool due_now(clock::time_point now) const;
};

#endif
