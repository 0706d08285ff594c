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

#include "file_io.h"
#include "halyard_client.h"

namespace {

constexpr int call_timeout_ms = 60000;

int usage() {
  std::fputs("usage: hyctl call SERVICE METHOD [BODY]   (BODY \"-\": standard input)\n"
             "       hyctl list\n",
             stderr);
  return HY_CALL_BAD_ARGUMENT;
}

int call(const std::string& service, const std::string& method, const char* body_argument) {
  std::string body;
  if (body_argument != nullptr && std::strcmp(body_argument, "-") == 0) {
    if (!common::read_to_end(STDIN_FILENO, &body, common::no_limit)) {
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
  if (!common::write_all(STDOUT_FILENO, reply)) {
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
    return common::write_all(STDOUT_FILENO, text) ? HY_CALL_OK : HY_CALL_FAILED;
  }
  if (argc >= 4 && argc <= 5 && std::strcmp(argv[1], "call") == 0) {
    return call(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  }
  return usage();
}
