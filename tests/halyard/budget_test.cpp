// What a crowd of callers holds in the bus together stays bounded: bodies
// that never finish arriving, replies that are never read. Past a budget
// the bus drops or cuts the idlest with a reason, and every other caller is
// served.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "example_service.h"
#include "halyard_client.h"
#include "memory.h"
#include "raw_bus.h"
#include "wait_until.h"

namespace {

constexpr std::size_t mib = 1048576;

void raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < wanted) {
    ASSERT_GE(limit.rlim_max, wanted) << "the hard descriptor limit is too low for this test";
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
}

// Growth of this process's peak resident memory since `base_kib`, in MiB.
double peak_growth_mib(long base_kib) {
  return static_cast<double>(testkit::peak_resident_kib(getpid()) - base_kib) / 1024.0;
}

struct reasons {
  int shed = 0;     // dropped for others: "too many requests arriving at once: ..."
  int expired = 0;  // held until the request's deadline
  int other = 0;
};

using BusBudgets = example::fixture;

// How many of `crowd` the bus has refused: a reply frame of a status other
// than 0 waits at the front, looked at without taking it.
int refused(const std::vector<int>& crowd) {
  int count = 0;
  for (int fd : crowd) {
    unsigned char header[12];
    if (recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT) == sizeof header &&
        (header[4] | header[5] | header[6] | header[7]) != 0) {
      ++count;
    }
  }
  return count;
}

// `count` callers of `service` that each ask for a reply of `size` bytes and
// never read it, in `crowd`; returns once `handled` of them are done with:
// their handlers have returned, or the bus refused them (on a slow machine
// some wait for a worker until they are told every handler is busy).
void send_unread(const std::string& service, int count, std::size_t size, int handled,
                 std::vector<int>* crowd) {
  const int finished = example::handlers_finished.load();
  const std::string request = example::request("sized", std::to_string(size));
  for (int i = 0; i < count; ++i) {
    const int fd = example::connect_raw(service);
    ASSERT_GE(fd, 0) << "connection " << i;
    crowd->push_back(fd);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ASSERT_TRUE(sandbox::wait_until(
      [&] { return example::handlers_finished.load() - finished + refused(*crowd) >= handled; },
      std::chrono::seconds(120)))
      << example::handlers_finished.load() - finished << " handled and " << refused(*crowd)
      << " refused of " << handled;
}

TEST_F(BusBudgets, ACrowdOfUnfinishedBodiesHoldsTheRequestBudgetAndARealCallIsServed) {
  const int crowd_size = testkit::thread_sanitizer ? 64 : 256;
  raise_descriptor_limit(4 * crowd_size + 256);
  example::running_service service("arriving");
  testkit::reset_peak_resident(getpid());
  const long base_kib = testkit::resident_kib(getpid());

  // Each sends a request of the largest body but its last byte, then waits.
  const std::string whole = example::request("echo", std::string(mib, 'c'));
  testkit::crowd crowd;
  testkit::connect_crowd(&crowd, "arriving", crowd_size, whole.substr(0, whole.size() - 1));
  ASSERT_EQ(crowd.fds.size(), static_cast<std::size_t>(crowd_size));
  bool called = false;
  testkit::send_rest(&crowd, std::chrono::seconds(120), [&](int open) {
    // Halfway through, a caller whose request comes whole.
    if (called || open >= crowd_size / 2) return;
    called = true;
    std::string reply, error;
    EXPECT_EQ(hy_call("arriving", "echo", "real", &reply, &error, 10000), HY_CALL_OK) << error;
    EXPECT_EQ(reply, "real");
  });
  EXPECT_TRUE(called);
  if (!testkit::sanitized) {
    // Every body held at once would be the crowd's size in MiB.
    EXPECT_LT(peak_growth_mib(base_kib), 40.0);
  }
  // Those still held end at the request's deadline; all others were dropped
  // for the ones arriving after them, each with its reason.
  reasons seen;
  for (const common::unique_fd& fd : crowd.fds) {
    const example::raw_reply reply = example::read_reply(fd.get());
    if (reply.text.find("too many requests arriving at once") != std::string::npos) {
      ++seen.shed;
    } else if (reply.text.find("did not arrive in time") != std::string::npos) {
      ++seen.expired;
    } else {
      ++seen.other;
    }
  }
  EXPECT_EQ(seen.other, 0);
  EXPECT_LE(seen.expired, 17) << "more than the 16 MiB budget held to the deadline";
  EXPECT_GE(seen.shed, crowd_size - 17);
}

TEST_F(BusBudgets, LargeRequestsThatComeWholeAtOnceAreAllServed) {
  // Larger than a worker reads: the loop finishes them, within its budget,
  // and room for two of the largest per worker lets all of them wait for
  // one however busy the machine keeps the workers.
  example::running_service service("large", 4, 2);
  const int callers = testkit::thread_sanitizer ? 4 : 8;
  std::vector<std::thread> threads;
  std::vector<int> statuses(callers, -1);
  // One byte per caller: the bits of a vector<bool> share words across threads.
  std::vector<char> intact(callers, false);
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      const std::string body(mib - static_cast<std::size_t>(i), static_cast<char>('a' + i));
      std::string reply, error;
      statuses[i] = hy_call("large", "echo", body, &reply, &error, 30000);
      intact[i] = reply == body;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < callers; ++i) {
    EXPECT_EQ(statuses[i], HY_CALL_OK) << "caller " << i;
    EXPECT_TRUE(intact[i]) << "caller " << i;
  }
}

TEST_F(BusBudgets, RepliesNeverReadHoldTheReplyBudgetAndLaterCallersAreServed) {
  const int crowd_size = testkit::thread_sanitizer ? 80 : 300;
  raise_descriptor_limit(4 * crowd_size + 256);
  example::running_service service("unread");
  testkit::reset_peak_resident(getpid());
  const long base_kib = testkit::resident_kib(getpid());
  // Each asks for a reply of 1 MiB and never reads a byte of it. Every
  // handler gets its reply out of its hands: none waits for a reader.
  std::vector<int> crowd;
  ASSERT_NO_FATAL_FAILURE(send_unread("unread", crowd_size, mib, crowd_size, &crowd));
  if (!testkit::sanitized) {
    // Every reply kept would be the crowd's size in MiB.
    EXPECT_LT(peak_growth_mib(base_kib), 64.0);
  }
  // A later caller is served, and a large reply that is read arrives whole.
  std::string reply, error;
  EXPECT_EQ(hy_call("unread", "echo", "later", &reply, &error, 10000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "later");
  EXPECT_EQ(hy_call("unread", "sized", std::to_string(4 * mib), &reply, &error, 20000), HY_CALL_OK)
      << error;
  EXPECT_EQ(reply, std::string(4 * mib, 's'));
  // The replies that stalled longest made room for later ones: cut short.
  int cut = 0;
  for (int fd : crowd) {
    const example::raw_reply got = example::read_reply(fd);
    close(fd);
    cut += got.received < mib + 12;
  }
  EXPECT_GE(cut, crowd_size - 40);
}

TEST_F(BusBudgets, AReplyReadWhileTheBudgetIsFullArrivesWhole) {
  // Unread replies fill the budget and keep every worker sending its own;
  // a large reply that is read still arrives whole, by whichever way.
  example::running_service service("full", 4, 1);
  std::vector<int> crowd;
  ASSERT_NO_FATAL_FAILURE(send_unread("full", 20, 2 * mib, 15, &crowd));
  std::string reply, error;
  EXPECT_EQ(hy_call("full", "sized", std::to_string(16 * mib - 1), &reply, &error, 30000), HY_CALL_OK)
      << error;
  EXPECT_EQ(reply.size(), 16 * mib - 1);
  for (int fd : crowd) close(fd);
}

TEST_F(BusBudgets, AStopLeavesAReplyItsHandlerSendsOnlyTheGrace) {
  auto service = std::make_unique<example::running_service>("stopping-sender", 2, 1);
  // Unread replies fill the budget, so the next is sent by its handler.
  std::vector<int> crowd;
  ASSERT_NO_FATAL_FAILURE(send_unread("stopping-sender", 16, 2 * mib, 15, &crowd));
  // A reader that takes a little every 200 ms: never idle long enough to be
  // cut, far too slow to finish 16 MiB within the reply's own 21 s.
  const int reader = example::connect_raw("stopping-sender");
  ASSERT_GE(reader, 0);
  const std::string request = example::request("sized", std::to_string(16 * mib));
  send(reader, request.data(), request.size(), MSG_NOSIGNAL);
  std::atomic<bool> reading{true};
  std::atomic<std::size_t> received{0};
  std::thread slow([&] {
    char chunk[4096];
    for (ssize_t got; reading && (got = recv(reader, chunk, sizeof chunk, 0)) > 0;) {
      received += static_cast<std::size_t>(got);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // The stop comes while the handler sends.
  EXPECT_TRUE(sandbox::wait_until([&] { return received.load() > 0; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(service->stop(), 0);
  service.reset();  // hy_free waits for the handler still sending
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  reading = false;
  shutdown(reader, SHUT_RDWR);
  slow.join();
  close(reader);
  for (int fd : crowd) close(fd);
}

}  // namespace
