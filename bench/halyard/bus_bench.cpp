// The bus against the least the same work can cost, each pair measured in
// interleaved rounds of the same run. Each server is a process of its own, as
// a daemon and a bare server are; this process is only their client.
// - one echo round trip through the bus (hy_call to an echo service)
//   against a bare Unix-socket connect, write, read, close to an echo
//   server, at 64 B and 4 KiB;
// - requests per second with 1, 4, 8 and 16 clients at once, against a bare
//   echo server with as many threads as the service has workers;
// - a hyctl call against the start of a bare C program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bare_server.h"
#include "halyard.h"
#include "halyard_client.h"
#include "report.h"

extern char** environ;

namespace {

constexpr int workers = 4;

void echo(const char*, hy_io* io, int fd) {
  int length = 0;
  char* text = hy_io_read(io, &length);
  const std::string body(text, static_cast<std::size_t>(length));
  hy_io_realloc(io, 0);
  hy_io_write(io, body.data(), length);
  hy_reply(io);
  hy_io_free(io);
  close(fd);
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bus_bench: %s failed\n", what);
    std::exit(1);
  }
}

bool bus_call(const std::string& body, std::string* reply) {
  std::string error;
  return hy_call("bench-echo", "echo", body, reply, &error, 10000) == HY_CALL_OK;
}

std::string folder;  // the bus folder, also home of the bare servers' sockets

hy_service* bus_service = nullptr;
void stop_bus(int) { hy_stop(bus_service); }

// Waits until `call` succeeds, as a server that has just started takes a moment.
template <class Call>
void wait_for_server(Call call, const char* what) {
  std::string reply;
  for (int i = 0; i < 2000; ++i) {
    if (call("x", &reply)) return;
    usleep(5000);
  }
  must(false, what);
}

// The bus's echo service in a child process, until SIGTERM.
pid_t start_bus() {
  const pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    hy_signal(SIGTERM, stop_bus);
    bus_service = hy_create("bench-echo", workers, 1, echo);
    if (bus_service == nullptr) _exit(1);
    const int rc = hy_start(bus_service);
    hy_free(bus_service);
    _exit(rc == 0 ? 0 : 1);
  }
  wait_for_server(bus_call, "starting the bus service");
  return pid;
}

void end(pid_t pid) {
  kill(pid, SIGTERM);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

using round_trip = std::function<bool(const std::string&, std::string*)>;

// A bare echo server for requests of `size` bytes, with the service's
// number of threads.
bench::bare_server bare_echo(std::size_t size) {
  return bench::bare_server(folder + "/bare", size, size, workers);
}

void round_trips(std::size_t size, const std::string& label) {
  const bench::bare_server bare = bare_echo(size);
  const std::string body(size, 'b');
  // Many short rounds: a burst of the machine's other work falls on both
  // sides alike.
  constexpr int calls = 40;
  auto each = [&body](round_trip one) {
    return [&body, one] {
      std::string reply;
      return bench::time_us([&] {
               for (int i = 0; i < calls; ++i) must(one(body, &reply) && reply == body, "a round trip");
             }) /
             calls;
    };
  };
  const bench::medians m = bench::interleaved(
      201, each(bus_call),
      each([&bare](const std::string& b, std::string* r) { return bare.round_trip(b, r); }));
  bench::report("bus echo " + label + " round trip", m.project, m.reference, "us", "<=1.3x");
}

// Requests per second of `clients` threads each making `calls` round trips.
double rate(int clients, int calls, const round_trip& one) {
  std::vector<std::thread> threads;
  const double us = bench::time_us([&] {
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        const std::string body(64, 'b');
        std::string reply;
        for (int i = 0; i < calls; ++i) must(one(body, &reply), "a concurrent round trip");
      });
    }
    for (auto& thread : threads) thread.join();
  });
  return clients * calls / us * 1e6;
}

void throughput() {
  const bench::bare_server bare = bare_echo(64);
  const round_trip bare_one = [&bare](const std::string& b, std::string* r) {
    return bare.round_trip(b, r);
  };
  for (int clients : {1, 4, 8, 16}) {
    const int calls = 4000 / clients;
    const bench::medians m = bench::interleaved(
        9, [&] { return rate(clients, calls, bus_call); },
        [&] { return rate(clients, calls, bare_one); });
    bench::report("bus throughput, " + std::to_string(clients) + " clients", m.project, m.reference,
                  "req/s", ">=0.7x");
  }
}

// Microseconds from spawning `argv` to reaping it, standard output discarded.
double spawn_us(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const double us = bench::time_us([&] {
    pid_t pid = -1;
    must(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0, "spawning");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    must(WIFEXITED(status) && WEXITSTATUS(status) == 0, args[0].c_str());
  });
  posix_spawn_file_actions_destroy(&actions);
  return us;
}

void hyctl_start() {
  constexpr int runs = 20;
  auto each = [](std::vector<std::string> args) {
    return [args] {
      double total = 0;
      for (int i = 0; i < runs; ++i) total += spawn_us(args);
      return total / runs;
    };
  };
  const bench::medians m = bench::interleaved(
      15, each({HYCTL_PROGRAM, "call", "bench-echo", "echo", "x"}), each({BARE_START_PROGRAM}));
  bench::report("hyctl call against a bare C program's start", m.project, m.reference, "us", "<=2x");
}

}  // namespace

int main() {
  char pattern[] = "/tmp/halyard-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) {
    std::perror("cannot make a bus folder");
    return 2;
  }
  folder = pattern;
  setenv("HALYARD_BUS_DIR", pattern, 1);
  signal(SIGPIPE, SIG_IGN);
  const pid_t bus = start_bus();
  round_trips(64, "64 B");
  round_trips(4096, "4 KiB");
  throughput();
  hyctl_start();
  end(bus);
  for (const char* name : {"/bare", "/bench-echo", "/.bench-echo.lock"}) unlink((folder + name).c_str());
  rmdir(pattern);
  return 0;
}
