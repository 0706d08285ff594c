// Idle and slow peers never delay anyone else: connections that have not
// delivered their request are read all at once, and a reply the client reads
// slowly is finished by the bus without holding a worker, up to its deadline.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_limits.h"
#include "example_service.h"
#include "halyard_client.h"
#include "wait_until.h"

namespace {

int sockets_open() {
  int count = 0;
  for (const auto& [fd, target] : example::open_descriptors()) count += target.rfind("socket:", 0) == 0;
  return count;
}

// Room for both ends of `connections` in this process, which is client and
// server at once.
void raise_descriptor_limit(rlim_t connections) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t wanted = 2 * connections + 256;
  if (limit.rlim_cur < wanted) {
    ASSERT_GE(limit.rlim_max, wanted) << "the hard descriptor limit is too low for this test";
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
}

using BusSlowPeers = example::fixture;

TEST_F(BusSlowPeers, ThousandIdleConnectionsDelayNoRealCall) {
  constexpr int idle = 1000;
  raise_descriptor_limit(idle);
  example::running_service service("idlers");
  const int sockets_before = sockets_open();
  // Silent ones, ones that sent part of a header, part of a name, part of a body.
  const std::string whole = example::request("echo", std::string(1000, 'b'));
  const std::string parts[] = {"", whole.substr(0, 5), whole.substr(0, 14), whole.substr(0, 500)};
  std::vector<int> crowd;
  for (int i = 0; i < idle; ++i) {
    const int fd = example::connect_raw("idlers");
    ASSERT_GE(fd, 0) << "connection " << i;
    const std::string& part = parts[i % 4];
    send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    crowd.push_back(fd);
  }
  // Each has been taken from the backlog once the bus holds its end too.
  ASSERT_TRUE(sandbox::wait_until([&] { return sockets_open() >= sockets_before + 2 * idle; }))
      << sockets_open() - sockets_before << " sockets";
  // Behind them, the call would wait request_time for every 64 of them; a
  // busy machine may take a while for the call itself, but less than that.
  std::string reply, error;
  const auto limit = std::chrono::milliseconds(halyard::request_time) * 4 / 5;
  EXPECT_EQ(hy_call("idlers", "echo", "real", &reply, &error, static_cast<int>(limit.count())),
            HY_CALL_OK)
      << error;
  EXPECT_EQ(reply, "real");
  for (int fd : crowd) close(fd);
}

TEST_F(BusSlowPeers, AtTheReadingBoundTheIdlestConnectionMakesRoom) {
  // A low descriptor limit lowers the bound: what the soft limit leaves once
  // the descriptors open and a reserve are set aside. Room for a few here
  // (the service opens some of its own first), fewer than the connections a
  // worker hands over before the loop takes them: however slow the machine,
  // the loop is past the bound as soon as it takes them, before any of them
  // runs out of request_time.
  constexpr rlim_t room = 8;
  static_assert(room <= halyard::handover_connections, "the loop takes one batch past the room");
  const auto open_now = static_cast<rlim_t>(example::open_descriptors().size());
  const int crowd_size = 4 * static_cast<int>(room);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open_now + halyard::spare_descriptors + halyard::reserve_per_worker + room;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // One worker hands the connections to the event loop in the order they
  // came; two could swap them.
  example::running_service service("bounded-reading", 1, 1);
  std::string reply, error;
  // Served by a worker, so hy_start has read the limit: it may go back up.
  ASSERT_EQ(hy_call("bounded-reading", "echo", "up", &reply, &error, 20000), HY_CALL_OK) << error;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  // More idle connections than the bound, each with part of a header.
  std::vector<int> crowd;
  for (int i = 0; i < crowd_size; ++i) {
    const int fd = example::connect_raw("bounded-reading");
    ASSERT_GE(fd, 0) << "connection " << i;
    send(fd, "HYQ", 3, MSG_NOSIGNAL);
    crowd.push_back(fd);
  }
  // Each hears why it is not served, and most were dropped to make room,
  // each the idlest at the time as the service saw it: one whose first
  // bytes the loop read itself (they came after the worker had looked)
  // was heard from then, so it may outlast some that came after it, and
  // the few left at the end run out of request_time. Without the bound,
  // every one of them would.
  int dropped = 0;
  for (int fd : crowd) {
    const example::raw_reply answer = example::read_reply(fd);
    EXPECT_TRUE(answer.framed);
    EXPECT_EQ(answer.status, 1u);
    dropped += answer.text.find("idle the longest") != std::string::npos;
  }
  EXPECT_GE(dropped, crowd_size - 2 * static_cast<int>(room));
  // ... and accepting never stopped.
  EXPECT_EQ(hy_call("bounded-reading", "echo", "still", &reply, &error, 20000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "still");
  for (int fd : crowd) close(fd);
}

TEST_F(BusSlowPeers, SlowReadersOfLargeRepliesHoldNoWorker) {
  // Four workers, four clients that read a 15 MiB reply 64 KiB every 4 s.
  example::running_service service("slow-readers", 4, 1);
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  int started = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      const int fd = example::connect_raw("slow-readers");
      if (fd < 0) return;
      const std::string request = example::request("sized", "15728640");
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::unique_lock<std::mutex> hold(mutex);
      for (bool first = true; !done; first = false) {
        std::vector<char> chunk(65536);
        std::size_t got = 0;
        hold.unlock();
        while (got < chunk.size()) {
          const ssize_t n = recv(fd, chunk.data() + got, chunk.size() - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        hold.lock();
        if (first) ++started;
        changed.notify_all();
        changed.wait_for(hold, std::chrono::seconds(4), [&] { return done; });
      }
      close(fd);
    });
  }
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return started == 4; }));
  }
  std::string reply, error;
  // Held workers would keep it waiting for their readers' 45 s and more.
  EXPECT_EQ(hy_call("slow-readers", "echo", "fifth", &reply, &error, 10000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "fifth");
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  }
  changed.notify_all();
  for (auto& reader : readers) reader.join();
}

TEST_F(BusSlowPeers, RequestSentInPiecesIsServedOnceWhole) {
  // Pieces far apart: the event loop finishes reading the request and a
  // worker serves it, whether one waits for work or all are busy until later.
  example::running_service service("pieces", 2, 1);
  struct row {
    const char* label;
    int busy_workers;
  };
  const row rows[] = {{"a worker waits", 0}, {"every worker busy meanwhile", 2}};
  for (const auto& r : rows) {
    example::reset();
    std::vector<std::thread> holders;
    for (int i = 0; i < r.busy_workers; ++i) {
      holders.emplace_back([] { hy_call("pieces", "hold", "", nullptr, nullptr, 30000); });
    }
    ASSERT_TRUE(sandbox::wait_until([&] { return example::held_now() == r.busy_workers; })) << r.label;
    const std::string whole = example::request("echo", std::string(3000, 'p'));
    const int fd = example::connect_raw("pieces");
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < whole.size(); at += 1000) {
      send(fd, whole.data() + at, std::min<std::size_t>(1000, whole.size() - at), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    example::release_held();
    const example::raw_reply reply = example::read_reply(fd);
    close(fd);
    EXPECT_TRUE(reply.framed) << r.label;
    EXPECT_EQ(reply.status, 0u) << r.label;
    EXPECT_EQ(reply.text, std::string(3000, 'p')) << r.label;
    for (auto& holder : holders) holder.join();
  }
}

TEST_F(BusSlowPeers, ReplyNeverReadIsCutAtItsDeadlineWithoutHoldingTheWorker) {
  // One worker: a client that never reads must not take it.
  example::running_service service("stubborn", 1, 1);
  const int fd = example::connect_raw("stubborn");
  ASSERT_GE(fd, 0);
  constexpr std::size_t size = 2097152;  // its deadline: 5 s and 2 s for its size
  const std::string request = example::request("sized", std::to_string(size));
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply, error;
  EXPECT_EQ(hy_call("stubborn", "echo", "served", &reply, &error, 20000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "served");
  // Not a byte read, and the bus ends the connection once the deadline passes.
  pollfd ended{fd, POLLRDHUP, 0};
  ASSERT_EQ(poll(&ended, 1, 30000), 1);
  EXPECT_NE(ended.revents & (POLLRDHUP | POLLHUP), 0);
  const example::raw_reply got = example::read_reply(fd);
  close(fd);
  EXPECT_GT(got.received, 0u);
  EXPECT_LT(got.received, size + 12);
}

TEST_F(BusSlowPeers, StopWaitsForAReplyNeverReadOnlyItsGrace) {
  example::running_service service("stopper", 1, 1);
  const int fd = example::connect_raw("stopper");
  ASSERT_GE(fd, 0);
  // A reply whose own deadline is 21 s, which the client never reads.
  const std::string request = example::request("sized", std::to_string(16777216));
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const int finished = example::handlers_finished.load();
  ASSERT_TRUE(sandbox::wait_until([&] { return example::handlers_finished.load() > finished; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(service.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  const example::raw_reply got = example::read_reply(fd);
  close(fd);
  EXPECT_LT(got.received, 16777216u + 12);
}

}  // namespace
