/*
 * Gives tests two scripts for ferryd to run, ways to start and call it, and readers for what
 * happened. Tests and scripts share no memory, just files in one folder: a test writes a mode or
 * marker file, a script reads it when it runs, then appends what it did to record files that the
 * test parses back. So a mode or marker has to be written before the run it is to change, and the
 * fixture object built before either script is used. Other functions look from outside, at the
 * daemon's log and at /proc.
 */
#include "ferryd_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "file_io.h"
#include "files.h"
#include "wait_until.h"

namespace ferryd_test {
namespace {

// Both embedded scripts spell these paths out literally, so a path changed here has to be changed
// in their text too. The names below are built from this one, so it has to stay defined first.
const std::string test_folder = "/run/ferryd-test";
const std::string calls_path = test_folder + "/calls";
const std::string compress_path = test_folder + "/compress";
const std::string compress_mode_path = test_folder + "/compress-mode";
// Both scripts append a process id here just before they sleep, so a line means that a script has
// reached its wait.
const std::string waiting_path = test_folder + "/waiting";
const std::string helpers_path = test_folder + "/helpers";
const std::string startup_helper_path = test_folder + "/startup-helper";
// The script tests just for this file's existence; what is in it is never read.
const std::string startup_hangs_path = test_folder + "/startup-hangs";

// Each call is recorded, and the record file closed, before the method is looked at, so a call
// that hangs or fails still shows in script_calls(). The startup helper is started ahead of the
// method chain, so one ipsec.reset_config call can both leave a helper and hang. The flood method
// writes all of stderr before any stdout, which blocks it if the reader drains just stdout and the
// size exceeds a pipe. A method not named here echoes its arguments, script path included, as
// netstrings.
const char* const management_script = R"PY(
import json
import os
import signal
import subprocess
import sys
import time

def netstrings(items):
    return b"".join(b"%d:%s\n" % (len(item), item) for item in items)

def leave_helper(kind):
    # Left running with the script's standard streams, as a background job is.
    command = ["sleep", "600"]
    if kind == "chatty":
        command = ["sh", "-c", "while :; do echo chatter; sleep 0.05; done"]
    helper = subprocess.Popen(command, start_new_session=(kind == "session"))
    with open("/run/ferryd-test/helpers", "a") as helpers:
        helpers.write("%d\n" % helper.pid)

def wait_recorded(seconds):
    with open("/run/ferryd-test/waiting", "a") as waiting:
        waiting.write("%d\n" % os.getpid())
    time.sleep(seconds)

args = [os.fsencode(arg) for arg in sys.argv]
with open("/run/ferryd-test/calls", "ab") as calls:
    calls.write(netstrings(args[1:]))

method = args[1] if len(args) > 1 else b""
out = sys.stdout.buffer
if method == b"ipsec.reset_config" and os.path.exists("/run/ferryd-test/startup-helper"):
    with open("/run/ferryd-test/startup-helper") as kind:
        leave_helper(kind.read())
if method == b"say_ok":
    out.write(b"ok\n")
elif method == b"silent":
    pass
elif method == b"stderr":
    out.write(b"out")
    sys.stderr.write("oops\nsecond line\n")
elif method == b"exit3":
    out.write(b"bye")
    out.flush()
    sys.exit(3)
elif method == b"fds":
    opened = []
    for fd in range(1024):
        try:
            os.fstat(fd)
            opened.append(str(fd))
        except OSError:
            pass
    out.write(" ".join(opened).encode())
elif method == b"flood":
    size = int(args[2])
    sys.stderr.buffer.write(b"e" * size)
    sys.stderr.flush()
    out.write(b"o" * size)
elif method == b"print":
    left = int(args[2])
    while left > 0:
        chunk = min(left, 1 << 20)
        out.write(b"o" * chunk)
        left -= chunk
elif method == b"helper":
    sys.stderr.write("before helper\n")
    sys.stderr.flush()
    subprocess.Popen(["sleep", "60"], stdout=subprocess.DEVNULL)
    out.write(b"spawned")
elif method == b"leave":
    order = json.loads(args[2])
    out.write(b"spawned\n")
    out.flush()
    leave_helper(order["helper"])
    if order.get("then") == "hang":
        wait_recorded(600)
elif method == b"warn":
    sys.stderr.buffer.write(args[2] + b"\n")
    out.write(b"warned")
elif method == b"ipsec.reset_config" and os.path.exists("/run/ferryd-test/startup-hangs"):
    wait_recorded(600)
elif method in (b"hang", b"hang_hard", b"slow"):
    if method == b"hang_hard":
        # A helper in the script's group, then a script that only SIGKILL ends.
        subprocess.Popen(["sleep", "600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    out.write(b"started\n")
    out.flush()
    wait_recorded(1.5 if method == b"slow" else 600)
    out.write(b"done\n")
else:
    out.write(netstrings(args))
)PY";

// The size is taken before the mode acts, so a truncated log is recorded with the size it had.
// With no mode file the mode is truncate; an unknown mode leaves the log alone, as keep does. In
// hang mode the ignored TERM is inherited by the sleep as well, so neither ends on it. The exit
// status is 7 in every mode that runs to the end.
const char* const compress_script = R"SH(#!/bin/sh
# The run is recorded last, so a test that sees it knows the work is done.
log=$1
size=$(stat -c %s "$log")
mode=$(cat /run/ferryd-test/compress-mode 2>/dev/null || echo truncate)
case $mode in
  truncate) : > "$log" ;;
  keep) ;;
  rename) mv "$log" "$log.1" ;;
  recreate) rm -f "$log"; : > "$log" ;;
  hang) trap '' TERM; echo $$ >> /run/ferryd-test/waiting; sleep 600 ;;
  slow) echo $$ >> /run/ferryd-test/waiting; sleep 1.5; : > "$log" ;;
esac
printf '%s %s\n' "$log" "$size" >> /run/ferryd-test/compress
exit 7
)SH";

// A last line without a newline still counts, and empty text gives no lines, so the size of the
// result can serve as a count of records.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads "<length>:<bytes>\n" items from `text` at `pos`.
std::vector<std::string> parse_netstrings(const std::string& text) {
  // Items are cut by length, not by newline, so a body may itself hold newlines or colons. For
  // "6:say_ok\n2:{}\n" the first colon is at 1 and the length 6, so the next item starts at 1 + 1
  // + 6 + 1 = 9; the second ends at 14, the size of the text, and the loop stops.
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t colon = text.find(':', pos);
    if (colon == std::string::npos) throw std::runtime_error("bad netstring in calls");
    const size_t length = std::stoul(text.substr(pos, colon - pos));
    items.push_back(text.substr(colon + 1, length));
    pos = colon + 1 + length + 1;
  }
  return items;
}

}  // namespace

ferryd_box::ferryd_box(bool with_scripts) {
  mkdir(test_folder.c_str(), 0755);
  // Without scripts just the folder is made, which the mode and marker files need in any case.
  if (!with_scripts) return;
  const std::string source = test_folder + "/ferryd.py";
  sandbox::write_file(source, management_script);
  // Compiled by the very interpreter the daemon finds as `python`.
  auto compiled = sandbox::run({"/usr/bin/python", "-c",
                                "import py_compile, sys; py_compile.compile(sys.argv[1], "
                                "cfile=sys.argv[2], doraise=True)",
                                source, script_path});
  // doraise makes a syntax error in the script end the compile with a failing status; without it
  // py_compile would print the error and exit with 0.
  if (compiled.status != 0) throw std::runtime_error("py_compile failed: " + compiled.err);
  sandbox::write_file("/usr/sbin/log_compress.sh", compress_script, 0755);
}

void set_compress_mode(const std::string& mode) { sandbox::write_file(compress_mode_path, mode); }

void hang_startup_call() { sandbox::write_file(startup_hangs_path, ""); }

std::vector<std::string> compress_runs() { return lines_of(sandbox::read_file(compress_path)); }

// The script compares the kind exactly, so it must carry no trailing newline: "session" puts the
// helper in a session of its own, "chatty" makes it keep printing, and any other text gives a
// plain sleep in the script's group.
void leave_helper_at_startup(const std::string& kind) {
  sandbox::write_file(startup_helper_path, kind);
}

// Holds the helpers left by the leave method or at startup. The sleeps started by the helper and
// hang_hard methods are not recorded; running_with() can find those. The leave method flushes its
// reply before it starts the helper, so the reply can arrive before the process id is here.
std::vector<pid_t> helpers() {
  std::vector<pid_t> pids;
  for (const std::string& line : lines_of(sandbox::read_file(helpers_path)))
    pids.push_back(static_cast<pid_t>(std::stol(line)));
  return pids;
}

// Counts waits begun, by either script, not waits in progress: a script that has since ended stays
// counted.
size_t waiting_scripts() { return lines_of(sandbox::read_file(waiting_path)).size(); }

std::vector<std::string> running_with(const std::string& word) {
  std::vector<std::string> found;
  // Other tests run at the same time, each in a mount namespace of its own.
  const ino_t ours = inode_of("/proc/self/ns/mnt");
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    // A process that ended since the folder was listed gives inode 0 here and is passed over.
    if (inode_of(std::string("/proc/") + entry->d_name + "/ns/mnt") != ours) continue;
    // A zombie has an empty command line: it has ended, only its status is left.
    std::string cmdline = sandbox::read_file(std::string("/proc/") + entry->d_name + "/cmdline");
    // Arguments are separated by null bytes; as spaces they let a word span several, so "sleep
    // 600" finds a sleep started with the argument 600.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(word) != std::string::npos) found.push_back(cmdline);
  }
  closedir(dir);
  return found;
}

// Has to match the function of the same name in the embedded script, since tests compare its echo
// with this text. Lengths are in bytes: "m" and "[]" give "1:m\n2:[]\n".
std::string netstrings(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += std::to_string(item.size()) + ":" + item + "\n";
  return out;
}

std::vector<call_outcome> script_calls() {
  auto items = parse_netstrings(sandbox::read_file(calls_path));
  std::vector<call_outcome> calls;
  // Items are paired by position as method and body, so this relies on each recorded call having
  // exactly two arguments.
  for (size_t i = 0; i + 1 < items.size(); i += 2) calls.push_back({items[i], items[i + 1]});
  return calls;
}

sandbox::child_process start_ferryd(std::vector<std::string> env, std::vector<std::string> args) {
  std::vector<std::string> argv = {sandbox::binary("ferryd")};
  argv.insert(argv.end(), args.begin(), args.end());
  return sandbox::child_process(argv, {std::move(env), ""});
}

bool wait_serving() {
  return sandbox::wait_until([] {
    // The whole line has to match, so a service whose name merely contains this one does not
    // count.
    auto listed = sandbox::run({sandbox::binary("hyctl"), "list"});
    for (const auto& line : lines_of(listed.out))
      if (line == "ferryd") return true;
    return false;
  });
}

sandbox::run_result call(const std::string& method, const std::optional<std::string>& body) {
  std::vector<std::string> argv = {sandbox::binary("hyctl"), "call", "ferryd", method};
  // No body and an empty body are different calls: the first leaves out the "-" argument, the
  // second keeps it and sends empty input.
  if (body) argv.push_back("-");
  return sandbox::run(argv, {{}, body.value_or("")});
}

namespace {

// A record starts "<date> <time> <LEVEL> [<logger>] <file>:<line> <function>: ".
std::optional<log_record> record_head(const std::string& line) {
  if (line.size() < 11 || !std::isdigit(static_cast<unsigned char>(line[0])) || line[4] != '-' ||
      line[7] != '-' || line[10] != ' ')
    return std::nullopt;
  size_t pos = line.find(' ', 11);  // after the time
  // Each step passes npos along instead of searching on from it, because npos + 1 wraps to 0 and
  // would search from the start of the line.
  const size_t level_end = pos == std::string::npos ? pos : line.find(' ', pos + 1);
  if (level_end == std::string::npos || line.compare(level_end, 2, " [") != 0) return std::nullopt;
  const size_t logger_end = line.find("] ", level_end);
  const size_t file_end = logger_end == std::string::npos ? logger_end : line.find(' ', logger_end + 2);
  // The function is a full signature, so it ends at the first "): ".
  const size_t function_end = file_end == std::string::npos ? file_end : line.find("): ", file_end);
  if (function_end == std::string::npos) return std::nullopt;
  // With "INFO [bus] a.cpp:7 void f(int): hi" after the time, the fields become "INFO", "bus",
  // "a.cpp:7", "void f(int)" and "hi"; the function keeps its closing parenthesis.
  log_record record;
  record.level = line.substr(pos + 1, level_end - pos - 1);
  record.logger = line.substr(level_end + 2, logger_end - level_end - 2);
  record.file = line.substr(logger_end + 2, file_end - logger_end - 2);
  record.function = line.substr(file_end + 1, function_end + 1 - file_end - 1);
  record.message = line.substr(function_end + 3);
  return record;
}

}  // namespace

// A line that is no record head continues the message before it, so a multi-line message comes
// back whole, joined by newlines. Such lines ahead of the first head are dropped.
std::vector<log_record> records(const std::string& path) {
  std::vector<log_record> out;
  for (const auto& line : lines_of(sandbox::read_file(path))) {
    if (auto head = record_head(line)) {
      out.push_back(std::move(*head));
    } else if (!out.empty()) {
      out.back().message += "\n" + line;
    }
  }
  return out;
}

// The message has to be equal in full, continuation lines included; a part of it does not match.
bool has_record(const std::vector<log_record>& all, const std::string& level,
                const std::string& message) {
  for (const auto& record : all)
    if (record.level == level && record.message == message) return true;
  return false;
}

// The kernel prints inode and mask in hexadecimal, so ino:1a2b is compared as 6699 and mask:306 as
// 774. The mask has to be equal, so a watch for additional events does not count. A process that
// is gone gives false.
bool watches(pid_t pid, ino_t ino, unsigned mask) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream info(sandbox::read_file(folder + "/" + entry->d_name));
    for (std::string line; std::getline(info, line);) {
      unsigned long watched_ino = 0;
      unsigned watched_mask = 0;
      // inotify wd:1 ino:1a2b sdev:800001 mask:306 ignored_mask:0 ...
      if (std::sscanf(line.c_str(), "inotify wd:%*x ino:%lx sdev:%*x mask:%x", &watched_ino,
                      &watched_mask) == 2 &&
          watched_ino == ino && watched_mask == mask)
        found = true;
    }
  }
  closedir(dir);
  return found;
}

// Returns 0 when the path cannot be examined. Links are followed, so for a /proc namespace entry
// this is the identity of the namespace itself.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// The filler has no newline, so records() joins it to the message before it, and a record written
// straight after it shares its line and is not recognised as a head.
void append(const std::string& path, size_t bytes) {
  const common::unique_fd fd = common::open_file(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd.valid()) throw std::runtime_error("cannot append to " + path);
  (void)common::write_all(fd.get(), std::string(bytes, 'x'));
}

}  // namespace ferryd_test
