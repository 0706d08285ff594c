// The request bridge: every request to "ferryd" becomes one run of the
// management script, whose standard output is the reply.
//
// Runs on the bus's worker threads, possibly several at once; it keeps no
// state between requests, so nothing here needs a lock. A stop ends the
// scripts still running from children.cpp; the reading below then sees
// them end like any other.
#include "ferryd.h"

#include <unistd.h>

#include <ridorazov.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "child_output.h"
#include "from_request.h"
#include "json_body.h"
#include "spawn_child.h"

namespace {

constexpr const char* json_failure = "Json parse failed.";
constexpr int json_failure_code = -1032;
// The bus's bound on a reply: a longer output could not be sent.
constexpr size_t reply_limit = 16777216;
// What is kept of the script's standard error for its record.
constexpr size_t stderr_limit = 4096;

// The first `limit` bytes of a stream (its standard error), and the count
// of them all.
struct captured_text {
  size_t limit;
  std::string kept;
  uint64_t total = 0;

  bool over() const { return total > limit; }
  void add(const char* data, size_t size) {
    total += size;
    if (kept.size() < limit) kept.append(data, std::min(size, limit - kept.size()));
  }
};

// Standard output goes straight into the request's reply as it comes, so a
// long reply is never held twice: all of it up to the bus's bound on a
// reply, or nothing (an output past the bound, or one the reply cannot
// take, leaves it empty and frees its memory at once).
struct reply_output {
  hy_io* io;
  uint64_t total = 0;
  bool dropped = false;

  bool over() const { return total > reply_limit; }
  void add(const char* data, size_t size) {
    total += size;
    if (dropped) return;
    if (over() || hy_io_write(io, data, static_cast<int>(size)) == 0) {
      dropped = true;
      hy_io_realloc(io, 0);
    }
  }
};

}  // namespace

const char* select_logger_id() { return std::getenv("NALOG") != nullptr ? "other" : "default"; }

// The script's standard error goes to the log as one Error record: once the
// daemon has detached, its own standard error is /dev/null and the text would
// otherwise be lost. Standard input is /dev/null (spawn_child.h).
void run_management_script(const std::string& method, const std::string& text, hy_io* reply) {
  common::output_pipe out, err;
  if (!common::make_output_pipe(out) || !common::make_output_pipe(err)) {
    CLOG(ERROR, select_logger_id()) << "cannot run the management script: pipe2: "
                                    << std::strerror(errno);
    return;
  }
  // The memory the run needs is taken before the child starts: once it
  // runs, nothing is allocated but the reply's own room, whose failure only
  // drops the output.
  captured_text errors{stderr_limit, {}, 0};
  errors.kept.reserve(stderr_limit);
  std::vector<std::string> command = script_command(method, text);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  // No shell: each argument reaches the script byte for byte (the text is
  // within the kernel's bound on one argument: check_request).
  const int rc = common::spawn_child(&child, argv[0], argv.data(), out.write_end.get(),
                                     err.write_end.get());
  if (rc != 0) {
    CLOG(ERROR, select_logger_id()) << "cannot start " << command[0] << " " << command[1] << ": "
                                    << std::strerror(rc);
    return;
  }
  // Our copies of the write ends must go, or the pipes never reach their end.
  out.write_end.reset();
  err.write_end.reset();

  // The reply is the script's: once the script has ended, helpers it left
  // running (a background job, a daemon it launched) hold it no longer than
  // the drain (child_output.h).
  reply_output output{reply};
  (void)common::read_until_ended(
      child, std::move(out.read_end),
      [&](const char* data, size_t size) { output.add(data, size); }, std::move(err.read_end),
      [&](const char* data, size_t size) { errors.add(data, size); });

  // Escaped as request text is: a script may write its arguments there, and
  // a line feed in them must not write a record of the caller's making.
  if (errors.over()) {
    CLOG(ERROR, select_logger_id()) << "script stderr: " << common::from_request{errors.kept}
                                    << " [" << errors.total - errors.limit << " more bytes]";
  } else {
    strip_line_ends(errors.kept);
    if (!errors.kept.empty())
      CLOG(ERROR, select_logger_id()) << "script stderr: " << common::from_request{errors.kept};
  }
  if (output.over()) {
    CLOG(ERROR, select_logger_id()) << "script output of " << output.total
                                    << " bytes is over the reply bound of " << reply_limit
                                    << " bytes: the reply is empty";
  } else if (output.dropped) {
    CLOG(ERROR, select_logger_id()) << "script output of " << output.total
                                    << " bytes could not be kept for the reply: the reply is empty";
  }
}

void service_handler(const char* method, hy_io* io, int fd) {
  int exit_code = 0;
  // What runs out of memory before the script starts (the log's set-up, the
  // copy of the body, the command line) ends the request as one whose
  // script cannot be started: nothing is in the reply yet and no child runs.
  // Once the script runs, nothing is allocated but the reply's own room.
  try {
    INITIALIZE_LOG("FERRYD");
    CLOG(INFO, select_logger_id()) << SEPARATE_LINE;
    CLOG(DEBUG, select_logger_id()) << "Enter";
    CLOG(DEBUG, select_logger_id()) << "method: " << common::from_request{method};

    int length = 0;
    const char* body = hy_io_read(io, &length);
    const request_body checked = check_request(body, length);
    // The text is a copy: the request's buffer is emptied for the reply.
    hy_io_realloc(io, 0);
    switch (checked.answer) {
      case body_answer::script:
        CLOG(DEBUG, select_logger_id()) << "cmd: " << command_record(method, checked.text);
        run_management_script(method, checked.text, io);
        break;
      case body_answer::too_long:
        CLOG(ERROR, select_logger_id())
            << "request text of " << checked.length
            << " bytes is longer than one argument can carry (" << argument_limit
            << " bytes): the script is not run";
        break;
      case body_answer::over_bound:
        CLOG(ERROR, select_logger_id())
            << common::over_bound_body{checked.length, checked.estimate};
        exit_code = json_failure_code;
        break;
      case body_answer::raised:
        CLOG(ERROR, select_logger_id()) << "JSON check of a body of " << checked.length
                                        << " bytes raised: " << checked.raised;
        exit_code = json_failure_code;
        break;
      case body_answer::not_json:
        exit_code = json_failure_code;
        break;
    }
    if (exit_code == json_failure_code &&
        hy_io_write(io, json_failure, static_cast<int>(std::strlen(json_failure))) == 0)
      CLOG(ERROR, select_logger_id()) << "the reply could not be kept: it is empty";
  } catch (const std::exception& e) {
    hy_io_realloc(io, 0);
    CLOG(ERROR, select_logger_id()) << "request not served: " << e.what();
  }
  hy_reply(io);
  hy_io_free(io);
  ::close(fd);
  CLOG(DEBUG, select_logger_id()) << "Exit " << exit_code;
}
