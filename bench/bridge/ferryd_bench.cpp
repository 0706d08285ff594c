// ferryd against running the management script directly, and ferryd's
// resident memory, with the real daemon in a sandbox.
//
//   - One request through the bus (hy_call) against starting the same
//     interpreter with the same arguments, reading its output to the end and
//     waiting for it: with the real interpreter and a compiled script, and
//     with the smallest "interpreter" there is (echo), which shows the
//     daemon's own cost.
//   - Resident memory of the daemon once it has served a few requests, and
//     after 10k more.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferryd_scripts.h"
#include "file_io.h"
#include "files.h"
#include "halyard_client.h"
#include "process.h"
#include "report.h"
#include "sandbox.h"
#include "spawn_child.h"
#include "wait_until.h"

namespace {

const std::string script_path = "/usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc";
const char* const script_source = "import sys\nsys.stdout.write(' '.join(sys.argv[1:]) + '\\n')\n";
const std::string method = "bench.status";
const std::string body = R"({"tunnel": "hub-1", "verbose": true})";

std::string call_ferryd() {
  std::string reply, error;
  if (hy_call("ferryd", method, body, &reply, &error, 20000) != HY_CALL_OK)
    throw std::runtime_error("call failed: " + error);
  return reply;
}

// The daemon's own environment, so that both find the same `python`.
std::vector<std::string> daemon_environment;

// What the daemon does for a request, without the daemon.
std::string run_directly() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  common::unique_fd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::vector<std::string> words = {"python", script_path, method, body};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : daemon_environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "python", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) throw std::runtime_error("cannot start python");
  std::string out;
  (void)common::read_to_end(read_end.get(), &out, common::no_limit);
  read_end.reset();
  (void)common::wait_child(pid);
  return out;
}

double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

void compare(const std::string& figure, int rounds) {
  if (call_ferryd() != run_directly()) throw std::runtime_error("the replies differ");
  const auto ms = [](auto work) { return bench::time_us(work) / 1000.0; };
  const bench::medians m = bench::interleaved(
      rounds, [&] { return ms(call_ferryd); }, [&] { return ms(run_directly); });
  bench::report(figure, m.project, m.reference, "ms", "<=+0.3|<=1.03x");
}

void measure_all() {
  sandbox::box box;
  bench::install_ferryd_scripts(script_source);

  sandbox::child_process daemon({sandbox::binary("ferryd"), "foreground"});
  if (!sandbox::wait_until(
          [] { return hy_call("ferryd", method, body, nullptr, nullptr, 20000) == 0; }))
    throw std::runtime_error("ferryd does not serve: " + daemon.err());
  std::istringstream environment(
      sandbox::read_file("/proc/" + std::to_string(daemon.pid()) + "/environ"));
  for (std::string entry; std::getline(environment, entry, '\0');)
    daemon_environment.push_back(entry);
  // posix_spawnp looks `python` up along the caller's own PATH.
  for (const auto& entry : daemon_environment)
    if (entry.rfind("PATH=", 0) == 0) setenv("PATH", entry.c_str() + 5, 1);

  compare("ferryd request, python script", 300);
  // The first python on the search path is now echo: the script's own run
  // costs next to nothing, what is left is the daemon's.
  if (symlink("/bin/echo", "/usr/local/bin/python") != 0) throw std::runtime_error("symlink");
  compare("ferryd request, echo as the script", 1000);

  for (int i = 0; i < 100; ++i) call_ferryd();
  const double idle = rss_mb(daemon.pid());
  bench::report("ferryd RSS idle", idle, 0, "MB", "<=4.5");
  for (int i = 0; i < 10000; ++i) call_ferryd();
  const double after = rss_mb(daemon.pid());
  bench::report("ferryd RSS after 10k requests, against idle", after, idle, "MB", "<=4.5");
  bench::report("ferryd RSS growth over 10k requests", after - idle, 0, "MB", "<=0.1");
  daemon.kill(SIGTERM);
  daemon.wait();
}

}  // namespace

int main() {
  sandbox::enter();
  return bench::run(measure_all);
}
