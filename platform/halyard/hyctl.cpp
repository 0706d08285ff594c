// hyctl: calls a service of the bus from the command line.
//
//   hyctl [--timeout SECONDS] call [--] SERVICE METHOD [BODY]
//   hyctl list
//   hyctl --help | --version
//
// The reply goes to standard output byte for byte; a failure is one line on
// standard error and the exit status of halyard_client.h's hy_call_status.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_io.h"
#include "halyard_client.h"

namespace {

const char usage_text[] =
    "usage: hyctl [--timeout SECONDS] call [--] SERVICE METHOD [BODY]\n"
    "       hyctl list\n"
    "       hyctl --help | --version\n";

const char help_text[] =
    "\n"
    "call sends BODY to METHOD of SERVICE (no BODY: an empty body; \"-\": standard\n"
    "input to its end) and writes the reply to standard output byte for byte.\n"
    "list writes the services that accept this caller, one per line, sorted.\n"
    "The bus is the folder /var/run/halyard, or HALYARD_BUS_DIR when it is set.\n"
    "\n"
    "options (before SERVICE):\n"
    "  --timeout SECONDS  the longest a call may take in all (default 60; a\n"
    "                     fraction such as 0.5 too; 0: no limit)\n"
    "  -h, --help         this text\n"
    "  --version          the version\n"
    "  --                 ends the options: SERVICE may then start with '-'\n"
    "\n"
    "exit status:\n"
    "  0  the reply was written; list: every service was listed\n"
    "  1  usage error or invalid service name\n"
    "  2  the service is not running; list: there is no bus folder\n"
    "  3  access refused (by the socket's mode or by the peer check); list: to\n"
    "     the bus folder, or to the services named (the others are listed)\n"
    "  4  the bus refused the request (its reason is shown)\n"
    "  5  no reply: the connection ended before any\n"
    "  6  reply cut short\n"
    "  7  no reply within the time limit\n"
    "  8  any other failure (reading standard input, writing the reply, ...)\n";

constexpr int default_timeout_ms = 60000;

int usage_error(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "hyctl: %s\n", why.c_str());
  std::fputs(usage_text, stderr);
  return HY_CALL_BAD_ARGUMENT;
}

int print(const std::string& text) {
  if (common::write_all(STDOUT_FILENO, text)) return HY_CALL_OK;
  std::fprintf(stderr, "hyctl: cannot write standard output: %s\n", std::strerror(errno));
  return HY_CALL_FAILED;
}

// SECONDS as milliseconds, rounded up so that a small limit is no "no limit":
// decimal digits with at most one point, up to what an int of milliseconds
// holds. False for anything else (a sign, an exponent, blanks, "inf").
bool parse_seconds(const std::string& text, int* timeout_ms) {
  const auto point = text.find('.');
  if (text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find_first_of("0123456789") == std::string::npos ||
      (point != std::string::npos && text.find('.', point + 1) != std::string::npos)) {
    return false;
  }
  const double ms = std::ceil(std::strtod(text.c_str(), nullptr) * 1000);
  if (!(ms <= 2147483647.0)) return false;
  *timeout_ms = static_cast<int>(ms);
  return true;
}

int call(const std::string& service, const std::string& method, const char* body_argument,
         int timeout_ms) {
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
  const int status = hy_call(service, method, body, &reply, &error, timeout_ms);
  if (status != HY_CALL_OK) {
    std::fprintf(stderr, "hyctl: %s\n", error.c_str());
    return status;
  }
  return print(reply);
}

// What it lists goes out even when some services refused this caller.
int list() {
  std::vector<std::string> names;
  std::string error;
  const int status = hy_list(&names, &error);
  std::string text;
  for (const auto& name : names) text += name + "\n";
  const int printed = print(text);
  if (printed != HY_CALL_OK) return printed;
  if (status != HY_CALL_OK) std::fprintf(stderr, "hyctl: %s\n", error.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must cost an error message, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  int timeout_ms = default_timeout_ms;
  // Options come before the command and right after it; from SERVICE on (or
  // after "--") every argument is an operand, so a BODY may start with '-'.
  std::vector<const char*> operands;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(argv[i]);
      if (operands.size() > 1) options_end = true;
    } else if (arg == "--") {
      options_end = true;
    } else if (arg == "-h" || arg == "--help") {
      return print(std::string(usage_text) + help_text);
    } else if (arg == "--version") {
      return print("hyctl " ROUTER_VERSION "\n");
    } else if (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0) {
      const bool joined = arg != "--timeout";
      if (!joined && i + 1 == argc) return usage_error("--timeout wants SECONDS");
      const std::string value = joined ? arg.substr(arg.find('=') + 1) : argv[++i];
      if (!parse_seconds(value, &timeout_ms))
        return usage_error("--timeout wants SECONDS (such as 5 or 0.5; 0: no limit), not '" +
                           value + "'");
    } else {
      return usage_error("unknown option '" + arg + "'");
    }
  }
  if (operands.empty()) return usage_error("");
  const std::string command = operands[0];
  if (command == "list") return operands.size() == 1 ? list() : usage_error("list takes no operands");
  if (command != "call") return usage_error("unknown command '" + command + "'");
  if (operands.size() < 3 || operands.size() > 4) return usage_error("call wants SERVICE METHOD [BODY]");
  return call(operands[1], operands[2], operands.size() == 4 ? operands[3] : nullptr, timeout_ms);
}
