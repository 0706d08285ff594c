// hyctl: calls a service of the bus from the command line.
//
//   hyctl call SERVICE METHOD [BODY]   BODY "-" reads standard input
//   hyctl list
//
// The reply goes to standard output byte for byte; a failure is one line on
// standard error and the exit status of halyard_client.h's hy_call_status.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "halyard_client.h"

namespace {

constexpr int call_timeout_ms = 60000;

int usage() {
  std::fputs("usage: hyctl call SERVICE METHOD [BODY]   (BODY \"-\": standard input)\n"
             "       hyctl list\n",
             stderr);
  return HY_CALL_BAD_ARGUMENT;
}

bool read_all(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out->append(buffer, static_cast<std::size_t>(got));
  }
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

int call(const std::string& service, const std::string& method, const char* body_argument) {
  std::string body;
  if (body_argument != nullptr && std::strcmp(body_argument, "-") == 0) {
    if (!read_all(STDIN_FILENO, &body)) {
      std::fprintf(stderr, "hyctl: cannot read standard input: %s\n", std::strerror(errno));
      return HY_CALL_FAILED;
    }
  } else if (body_argument != nullptr) {
    body = body_argument;
  }
  std::string reply, error;
  const int status = hy_call(service, method, body, &reply, &error, call_timeout_ms);
  if (status != HY_CALL_OK) {
    std::fprintf(stderr, "hyctl: %s\n", error.c_str());
    return status;
  }
  if (!write_all(STDOUT_FILENO, reply)) {
    std::fprintf(stderr, "hyctl: cannot write the reply: %s\n", std::strerror(errno));
    return HY_CALL_FAILED;
  }
  return HY_CALL_OK;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must cost an error message, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strcmp(argv[1], "list") == 0 && argc == 2) {
    std::string text;
    for (const auto& name : hy_list()) text += name + "\n";
    return write_all(STDOUT_FILENO, text) ? HY_CALL_OK : HY_CALL_FAILED;
  }
  if (argc >= 4 && argc <= 5 && std::strcmp(argv[1], "call") == 0) {
    return call(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  return usage();
}
