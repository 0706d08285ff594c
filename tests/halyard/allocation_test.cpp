// Memory that runs out anywhere along a request's way, on any thread of the
// bus, costs that request alone: its caller gets the reply, a refusal that
// says why, or no reply at all when the handler could not write it; never a
// wrong reply, a hang or a crash, and the service serves the next caller.
// Each case fails the first allocation of the request's way, then the
// second, and so on, until the way is through without reaching the one that
// fails (testkit/allocations.h).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "allocations.h"
#include "bus_limits.h"
#include "example_service.h"
#include "halyard_client.h"

namespace {

constexpr std::size_t big = 3 * halyard::mib;  // more than a socket takes at once
std::string big_reply;                     // made before any case

std::mutex hold_lock;
std::condition_variable hold_changed;
int holding = 0;        // guarded by hold_lock
bool released = false;  // guarded by hold_lock

// Allocates nothing but what the bus's calls allocate: "big" answers
// big_reply, "hold" waits for release() and answers nothing, any other
// method echoes the body. A reply that could not be written is not sent.
void careful_handler(const char* method, hy_io* io, int fd) {
  int length = 0;
  const char* body = hy_io_read(io, &length);
  hy_io_realloc(io, 0);
  bool written = true;
  if (std::strcmp(method, "hold") == 0) {
    std::unique_lock<std::mutex> hold(hold_lock);
    ++holding;
    hold_changed.notify_all();
    hold_changed.wait(hold, [] { return released; });
    --holding;
  } else if (std::strcmp(method, "big") == 0) {
    written = hy_io_write(io, big_reply.data(), static_cast<int>(big_reply.size())) != 0;
  } else {
    // Room first, as a handler that knows its reply's size makes it.
    written = hy_io_realloc(io, length) == 0 && hy_io_write(io, body, length) != 0;
  }
  if (written) hy_reply(io);
  hy_io_free(io);
  close(fd);
}

void release(bool value) {
  std::lock_guard<std::mutex> hold(hold_lock);
  released = value;
  hold_changed.notify_all();
}

// A caller that allocates nothing between connecting and reading the end of
// the reply: what is counted is the bus's.
class raw_caller {
 public:
  raw_caller(const std::string& service, const std::string& request)
      : request_(request), received_(big + 64) {
    const std::string path = example::bus_dir() + "/" + service;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
  }

  // Connects and sends the first `first` bytes of the request (all: 0);
  // false when it cannot connect. A send may fail: the bus may refuse the
  // request before it has all come, and its reason is there to be read.
  bool begin(std::size_t first = 0) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) return false;
    send_part(0, first == 0 ? request_.size() : first);
    return true;
  }
  bool send_part(std::size_t from, std::size_t to) {
    return send(fd_, request_.data() + from, to - from, MSG_NOSIGNAL) == static_cast<ssize_t>(to - from);
  }
  // Whether something came back already.
  bool answered() const {
    pollfd ready{fd_, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
  }
  // Reads up to the end of the connection; the bytes received.
  std::size_t finish() {
    std::size_t got = 0;
    for (ssize_t n; got < received_.size() &&
                    (n = recv(fd_, received_.data() + got, received_.size() - got, 0)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
    close(fd_);
    fd_ = -1;
    size_ = got;
    return got;
  }
  ~raw_caller() {
    if (fd_ >= 0) close(fd_);
  }

  std::uint32_t status() const { return word(4); }
  bool framed() const { return size_ >= 12 && word(0) == 0x48595231 && word(8) == size_ - 12; }
  std::string text() const { return std::string(received_.data() + 12, size_ - 12); }
  std::size_t size() const { return size_; }

 private:
  std::uint32_t word(std::size_t at) const {
    std::uint32_t value;
    std::memcpy(&value, received_.data() + at, sizeof value);
    return ntohl(value);
  }

  std::string request_;
  std::vector<char> received_;
  sockaddr_un address_{};
  int fd_ = -1;
  std::size_t size_ = 0;
};

// What one run of a request's way may end in, when allocation `n` failed.
void expect_an_honest_end(const raw_caller& caller, const std::string& expected, std::size_t n) {
  SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
  if (caller.size() == 0) return;  // the handler could not write its reply
  ASSERT_TRUE(caller.framed()) << caller.size() << " bytes";
  if (caller.status() == 0) {
    EXPECT_TRUE(caller.text() == expected) << caller.text().size() << " bytes";
  } else {
    EXPECT_EQ(caller.status(), 1u);
    EXPECT_EQ(caller.text(), "out of memory");
  }
}

void expect_serving(const std::string& service) {
  std::string reply, error;
  EXPECT_EQ(hy_call(service, "echo", "still", &reply, &error, 30000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "still");
}

// Threads of this process, counted without allocating.
int threads_now() {
  DIR* dir = opendir("/proc/self/task");
  int count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Polls `condition` until it holds or `limit` passes, allocating nothing.
template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sockets open in this process, counted without allocating.
int sockets_open() {
  DIR* dir = opendir("/proc/self/fd");
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    char target[64];
    const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target);
    count += n > 7 && std::memcmp(target, "socket:", 7) == 0;
  }
  closedir(dir);
  return count;
}

// Counts anew, and fails the n-th allocation from now on.
void fail_from_now(std::size_t n) {
  allocations::reset();
  allocations::fail_at(n);
}

// The allocations made since fail_from_now(), and none fails any more: the
// test's own checks come after.
std::size_t stop_failing() {
  const std::size_t made = allocations::count();
  allocations::fail_at(0);
  return made;
}

// Runs `one_way(n)` for n = 1, 2, ... until a run no longer reaches its n-th
// allocation; the way calls fail_from_now(n) once the caller is ready and
// returns stop_failing() once the request's way has ended. The service
// serves after each. Returns how many allocations the way takes.
template <class Way>
std::size_t fail_each_allocation(const std::string& service, Way one_way) {
  for (std::size_t n = 1; n < 200; ++n) {
    const std::size_t made = one_way(n);
    allocations::fail_at(0);
    if (testing::Test::HasFatalFailure()) return 0;
    expect_serving(service);
    if (made < n) return n - 1;
  }
  ADD_FAILURE() << "the way never ends";
  return 0;
}

class BusAllocationFailures : public testing::Test {
 protected:
  static void SetUpTestSuite() { big_reply.assign(big, 'b'); }
  void TearDown() override { release(true); }
};

TEST_F(BusAllocationFailures, AlongTheWaysOfARequestEachCostsThatRequestAlone) {
  example::running_service service("short", 2, 1, careful_handler);
  expect_serving("short");  // past what hy_start allocates
  const std::string body(40000, 'p');
  struct row {
    const char* label;
    std::string method, body, expected;
    bool in_pieces;  // the rest comes after the worker has handed it to the loop
  };
  const row rows[] = {
      {"a request that comes whole", "echo", "whole", "whole", false},
      {"a request the loop finishes reading", "echo", body, body, true},
      {"a reply the loop sends", "big", "", big_reply, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    raw_caller caller("short", example::request(r.method, r.body));
    const std::size_t ways = fail_each_allocation("short", [&](std::size_t n) -> std::size_t {
      fail_from_now(n);
      if (!caller.begin(r.in_pieces ? 1000 : 0)) return stop_failing();
      if (r.in_pieces) {
        // Past a worker's patience: the loop reads the rest (unless the
        // request was refused meanwhile).
        std::this_thread::sleep_for(halyard::arrival_patience * 5);
        caller.send_part(1000, 12 + r.method.size() + r.body.size());
      }
      caller.finish();
      const std::size_t made = stop_failing();
      expect_an_honest_end(caller, r.expected, n);
      return made;
    });
    EXPECT_GT(ways, 0u);
  }
}

TEST_F(BusAllocationFailures, ACallerWhoseOwnMemoryRunsOutIsToldSo) {
  // The caller's allocations and the service's alike: hy_call says what
  // happened, one line, and never passes a reply it did not get whole.
  example::running_service service("own", 2, 1, careful_handler);
  expect_serving("own");
  std::string reply, error;
  const std::size_t ways = fail_each_allocation("own", [&](std::size_t n) -> std::size_t {
    reply.clear();
    error.clear();
    fail_from_now(n);
    const int status = hy_call("own", "big", "", &reply, &error, 30000);
    const std::size_t made = stop_failing();
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    switch (status) {
      case HY_CALL_OK:
        EXPECT_TRUE(reply == big_reply) << reply.size() << " bytes";
        break;
      case HY_CALL_REFUSED:
        EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
        break;
      case HY_CALL_NO_REPLY:  // the handler could not write its reply
        break;
      default:
        EXPECT_EQ(status, HY_CALL_FAILED) << error;
        EXPECT_NE(error.find("memory"), std::string::npos) << error;
        break;
    }
    return made;
  });
  EXPECT_GT(ways, 0u);
}

TEST_F(BusAllocationFailures, ACallerTheLoopTakesInWhileEveryWorkerIsBusy) {
  example::running_service service("taken-in", 1, 1, careful_handler);
  expect_serving("taken-in");
  raw_caller holder("taken-in", example::request("hold", ""));
  raw_caller caller("taken-in", example::request("echo", "waited"));
  const std::size_t ways = fail_each_allocation("taken-in", [&](std::size_t n) -> std::size_t {
    release(false);
    // The holder's own allocations come before the count starts.
    EXPECT_TRUE(holder.begin());
    EXPECT_TRUE(poll_until([] {
      std::lock_guard<std::mutex> hold(hold_lock);
      return holding == 1;
    }));
    const int before = sockets_open();
    fail_from_now(n);
    const bool began = caller.begin();
    // Taken in by the loop to wait for the worker, or refused at once.
    const bool taken_in = began && poll_until([&] { return sockets_open() >= before + 2 || caller.answered(); });
    release(true);
    holder.finish();
    caller.finish();
    const std::size_t made = stop_failing();
    EXPECT_TRUE(taken_in);
    expect_an_honest_end(caller, "waited", n);
    return made;
  });
  EXPECT_GT(ways, 0u);
}

TEST_F(BusAllocationFailures, AServiceThatCannotBeMadeOrStartedSaysSoAndHoldsNothing) {
  // The first start of a process opens the signal pipe for good.
  { example::running_service warm_up("warm-up", 1, 1, careful_handler); }
  const auto before = example::open_descriptors();
  const int threads_before = threads_now();
  for (std::size_t n = 1; n < 200; ++n) {
    fail_from_now(n);
    hy_service* service = hy_create("made", 2, 1, careful_handler);
    if (service == nullptr) {
      stop_failing();
      continue;
    }
    // hy_start on a thread that allocates nothing of its own.
    struct start {
      hy_service* service;
      std::atomic<int> result{-2};
    } started{service};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* s) -> void* {
                    auto* me = static_cast<start*>(s);
                    me->result = hy_start(me->service);
                    return nullptr;
                  },
                  &started),
              0);
    // Refused, or serving: a worker runs besides the starting thread, past
    // what it allocates to start.
    const bool settled =
        poll_until([&] { return started.result != -2 || threads_now() >= threads_before + 2; });
    const bool reached = stop_failing() >= n;
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    ASSERT_TRUE(settled);
    if (started.result == -2) expect_serving("made");
    hy_stop(service);
    pthread_join(thread, nullptr);
    hy_free(service);
    if (!reached) {
      EXPECT_EQ(started.result, 0);
      break;
    }
  }
  EXPECT_EQ(example::open_descriptors(), before);
}

TEST_F(BusAllocationFailures, ASocketBoundAgainWhileMemoryRunsOutIsBoundAtTheNextCheck) {
  example::running_service service("bound-again", 1, 1, careful_handler);
  expect_serving("bound-again");
  const std::string socket = example::bus_dir() + "/bound-again";
  for (std::size_t n = 1; n < 200; ++n) {
    std::filesystem::remove(socket);
    fail_from_now(n);
    // Two checks, the one that failed and the next, and room for a busy
    // machine to come to them.
    const bool back = poll_until([&] { return access(socket.c_str(), F_OK) == 0; },
                                 5 * std::chrono::milliseconds(halyard::endpoint_check));
    const bool reached = stop_failing() >= n;
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    ASSERT_TRUE(back);
    expect_serving("bound-again");
    if (!reached) break;
  }
}

}  // namespace
