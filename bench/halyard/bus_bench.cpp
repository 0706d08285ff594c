// The bus against the least the same work can cost, each pair measured in
// interleaved rounds of the same run:
// - one echo round trip through the bus (hy_call to a service in this
//   process) against a bare Unix-socket connect, write, read, close to an
//   echo server, at 64 B and 4 KiB;
// - requests per second with 1, 4, 8 and 16 clients at once, against a bare
//   echo server with as many threads as the service has workers;
// - a hyctl call against the start of a bare C program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The reference server: `workers` threads, each accepting on one blocking
// listener, reading the request (its size is known) and writing it back.
class bare_echo {
 public:
  explicit bare_echo(const std::string& path) : path_(path) {
    unlink(path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
        listen(listener_, SOMAXCONN) != 0) {
      std::perror("bare echo server");
      std::exit(1);
    }
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this] {
        std::string buffer(1 << 20, '\0');
        for (;;) {
          const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0 && errno == EINTR) continue;
          if (fd < 0) return;  // shut down
          const std::size_t size = size_.load();
          if (read_all(fd, &buffer[0], size)) write_all(fd, buffer.data(), size);
          close(fd);
        }
      });
    }
  }
  ~bare_echo() {
    shutdown(listener_, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    close(listener_);
    unlink(path_.c_str());
  }
  void expect(std::size_t size) { size_ = size; }

  // One bare round trip of `body`.
  bool call(const std::string& body, std::string* reply) const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    reply->resize(body.size());
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
                    write_all(fd, body.data(), body.size()) && read_all(fd, &(*reply)[0], body.size());
    close(fd);
    return ok;
  }

 private:
  std::string path_;
  int listener_ = -1;
  sockaddr_un address_{};
  std::atomic<std::size_t> size_{0};
  std::vector<std::thread> threads_;
};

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

void round_trips(bare_echo& bare, std::size_t size, const std::string& label) {
  const std::string body(size, 'b');
  bare.expect(size);
  // Many short rounds: a burst of the machine's other work falls on both
  // sides alike.
  constexpr int calls = 40;
  using round_trip = std::function<bool(const std::string&, std::string*)>;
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
      201, each(bus_call), each([&bare](const std::string& b, std::string* r) { return bare.call(b, r); }));
  bench::report("bus echo " + label + " round trip", m.project, m.reference, "us", "<=1.3x");
}

// Requests per second of `clients` threads each making `calls` round trips.
template <class Call>
double rate(int clients, int calls, Call one) {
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

void throughput(bare_echo& bare) {
  bare.expect(64);
  for (int clients : {1, 4, 8, 16}) {
    const int calls = 4000 / clients;
    const bench::medians m = bench::interleaved(
        9, [&] { return rate(clients, calls, bus_call); },
        [&] {
          return rate(clients, calls,
                      [&bare](const std::string& b, std::string* r) { return bare.call(b, r); });
        });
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
  const std::string folder = pattern;
  setenv("HALYARD_BUS_DIR", pattern, 1);
  signal(SIGPIPE, SIG_IGN);
  hy_service* service = hy_create("bench-echo", workers, 1, echo);
  must(service != nullptr, "hy_create");
  std::thread serving([service] { hy_start(service); });
  {
    bare_echo bare(folder + "/bare");
    std::string reply;
    must(bus_call("warm", &reply), "the first call");
    round_trips(bare, 64, "64 B");
    round_trips(bare, 4096, "4 KiB");
    throughput(bare);
    hyctl_start();
  }
  hy_stop(service);
  serving.join();
  hy_free(service);
  unlink((folder + "/.bench-echo.lock").c_str());
  rmdir(pattern);
  return 0;
}
