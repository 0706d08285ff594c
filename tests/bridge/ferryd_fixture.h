// What the ferryd tests share: a sandbox with a real management script and a
// real log compression script at their fixed paths, the daemon started as a
// real process, the bus client, and readers for what the scripts and the
// daemon leave behind.
#ifndef TESTS_BRIDGE_FERRYD_FIXTURE_H
#define TESTS_BRIDGE_FERRYD_FIXTURE_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"
#include "sanitizers.h"

namespace ferryd_test {

inline const std::string script_path = "/usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc";
inline const std::string pid_path = "/var/run/network/ferryd.pid";
inline const std::string lock_path = "/var/run/network/ferryd.lock";
inline const std::string default_log = "/var/log/network/ferryd.log";
inline const std::string other_log = "/var/log/network/ferryd_other.log";
inline const std::string ipsec_log = "/var/log/network/ipsec.log";
// The records carry the compiler's own spelling of the signature: clang (the
// musl build) writes a blank before every '*'.
#ifdef __clang__
inline const std::string handler_signature = "void service_handler(const char *, hy_io *, int)";
inline const std::string watcher_signature = "void *ipsec_log_handler(void *)";
#else
inline const std::string handler_signature = "void service_handler(const char*, hy_io*, int)";
inline const std::string watcher_signature = "void* ipsec_log_handler(void*)";
#endif

// Built with a sanitizer, as the daemon under test is then.
using testkit::sanitized;

// One sandbox with both scripts installed. The management script records
// every call and answers by method name:
//   say_ok  prints "ok\n"                 silent  prints nothing
//   stderr  prints "out", and two lines on standard error
//   warn    writes the request text and a line feed on standard error,
//           prints "warned"
//   exit3   prints "bye" and exits with status 3
//   fds     prints the descriptors it inherited ("0 1 2")
//   flood   writes N bytes ('e') on standard error, then N ('o') on standard
//           output, N being the request text
//   print   writes N bytes ('o') on standard output, N being the request text
//   helper  writes "before helper" on standard error, leaves a `sleep 60`
//           running that holds standard error (not standard output), and
//           prints "spawned"
//   leave   prints "spawned\n" and leaves a helper running with its standard
//           streams (see leave_helper_at_startup() for the kinds), the request
//           text being {"helper": KIND} or {"helper": KIND, "then": "hang"}
//           (then records itself as waiting and sleeps 600 s)
//   hang    prints "started\n", records itself as waiting, sleeps 600 s
//   hang_hard  the same, ignoring SIGTERM, with a `sleep 600` of its own
//   slow    prints "started\n", records itself as waiting, sleeps 1.5 s,
//           prints "done\n"
//   else    prints each of its arguments as a netstring (see netstrings())
// Once hang_startup_call() is called, the start-up call (ipsec.reset_config)
// records itself as waiting and sleeps 600 s.
// The compression script truncates, keeps, renames ("<path>.1") or recreates
// the file as set_compress_mode() says (default: truncate), then records
// "<path> <size before>" and exits with status 7; "hang" records itself as
// waiting, then sleeps 600 s ignoring SIGTERM; "slow" records itself as
// waiting, sleeps 1.5 s and truncates.
class ferryd_box {
 public:
  explicit ferryd_box(bool with_scripts = true);
  sandbox::box sandbox;
};

void set_compress_mode(const std::string& mode);
void hang_startup_call();
// Has the start-up call (ipsec.reset_config) leave a helper of `kind`
// running before it prints its answer: "group" (a `sleep 600` in the
// script's process group), "session" (the same in a session of its own),
// "chatty" (a shell that writes a line on standard output every 50 ms).
void leave_helper_at_startup(const std::string& kind);
// The PIDs of the helpers the scripts have left, in order.
std::vector<pid_t> helpers();
// "<path> <size>" per run of the compression script, in order.
std::vector<std::string> compress_runs();
// How many scripts have recorded themselves as waiting.
size_t waiting_scripts();
// Command lines of the live processes (zombies aside) of this test's
// sandbox that hold `word`.
std::vector<std::string> running_with(const std::string& word);

// "<length>:<bytes>\n" for each item: what the script prints for its arguments.
std::string netstrings(const std::vector<std::string>& items);

struct call_outcome {
  std::string method, text;
  bool operator==(const call_outcome& other) const {
    return method == other.method && text == other.text;
  }
};
std::vector<call_outcome> script_calls();

// ferryd in the foreground ("foreground" as its argument unless told otherwise).
sandbox::child_process start_ferryd(std::vector<std::string> env = {},
                              std::vector<std::string> args = {"foreground"});
// Until "ferryd" is among the live services.
bool wait_serving();

// hyctl call ferryd METHOD, with BODY on standard input (no body at all when
// it is nullopt).
sandbox::run_result call(const std::string& method, const std::optional<std::string>& body);

struct log_record {
  std::string level, logger, file, function, message;  // file: "path:line"
};
// Records of one of ferryd's log files, in order (messages may span lines).
std::vector<log_record> records(const std::string& path);
// Whether one of `all` has `level` and the message `message`.
bool has_record(const std::vector<log_record>& all, const std::string& level,
                const std::string& message);

// Whether process `pid` now watches inode `ino` with `mask` through inotify.
bool watches(pid_t pid, ino_t ino, unsigned mask);
ino_t inode_of(const std::string& path);
void append(const std::string& path, size_t bytes);

}  // namespace ferryd_test

#endif
