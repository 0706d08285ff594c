// One request through the bus (an echo service in this process, called with
// hy_call) against the least a local request can cost: a bare Unix-socket
// round trip (connect, write, read, close) to an echo thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "halyard.h"
#include "halyard_client.h"

namespace {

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

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

std::string folder;

void BM_BusRoundTrip(benchmark::State& state) {
  hy_service* service = hy_create("bench-echo", 4, 1, echo);
  if (service == nullptr) {
    state.SkipWithError("hy_create failed");
    return;
  }
  std::thread serving([service] { hy_start(service); });
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  std::string reply, error;
  for (auto _ : state) {
    if (hy_call("bench-echo", "echo", body, &reply, &error, 10000) != HY_CALL_OK) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
  hy_stop(service);
  serving.join();
  hy_free(service);
}

void BM_BareSocketRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string path = folder + "/bare";
  unlink(path.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(path);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::thread server([listener, size] {
    std::string buffer(size, '\0');
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listener was shut down
      if (read_all(fd, &buffer[0], size)) write_all(fd, buffer.data(), size);
      close(fd);
    }
  });
  const std::string body(size, 'b');
  std::string reply(size, '\0');
  for (auto _ : state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !write_all(fd, body.data(), size) || !read_all(fd, &reply[0], size)) {
      close(fd);
      state.SkipWithError("bare round trip failed");
      break;
    }
    close(fd);
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
  shutdown(listener, SHUT_RDWR);
  server.join();
  close(listener);
  unlink(path.c_str());
}

BENCHMARK(BM_BusRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_BareSocketRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/halyard-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr || chmod(pattern, 0755) != 0) {
    std::perror("cannot make a bus folder");
    return 2;
  }
  folder = pattern;
  setenv("HALYARD_BUS_DIR", pattern, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink((folder + "/.bench-echo.lock").c_str());
  rmdir(pattern);
  return 0;
}
