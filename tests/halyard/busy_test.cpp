// While every worker is busy, callers wait for one in the bus, and one that
// has waited worker_wait hears why it is not served: nobody waits on in
// silence until its own time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "example_service.h"
#include "halyard_client.h"
#include "bus_limits.h"
#include "wait_until.h"

namespace {

int sockets_open() {
  int count = 0;
  for (const auto& [fd, target] : example::open_descriptors()) count += target.rfind("socket:", 0) == 0;
  return count;
}

// Long enough for a caller that waits worker_wait, and then for a machine
// busy with other work to answer it.
constexpr int call_limit_ms =
    static_cast<int>(std::chrono::milliseconds(halyard::worker_wait + std::chrono::seconds(30)).count());

struct outcome {
  int status = -1;
  std::string reply, error;
};

using BusBusyWorkers = example::fixture;

TEST_F(BusBusyWorkers, ACallerWaitsForAWorkerAndIsServedOrHearsWhyAfterTheWait) {
  struct row {
    const char* label;
    int callers;
    bool release;  // a worker frees while they wait
  };
  const row rows[] = {
      {"a worker frees while it waits", 1, true},
      {"none frees", 1, false},
      {"many callers, none frees", 12, false},
  };
  example::running_service service("busy", 2, 1);
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    example::reset();
    std::vector<std::thread> holders;
    for (int i = 0; i < 2; ++i) {
      holders.emplace_back([] { hy_call("busy", "hold", "", nullptr, nullptr, call_limit_ms); });
    }
    ASSERT_TRUE(sandbox::wait_until([] { return example::held_now() == 2; }));
    const int before = sockets_open();
    std::vector<outcome> outcomes(static_cast<std::size_t>(r.callers));
    std::vector<std::thread> callers;
    for (auto& result : outcomes) {
      callers.emplace_back([&result] {
        result.status = hy_call("busy", "echo", "waited", &result.reply, &result.error, call_limit_ms);
      });
    }
    // Each has been taken in by the bus, past the listener's backlog: both
    // ends of its connection are open in this process.
    ASSERT_TRUE(sandbox::wait_until([&] { return sockets_open() >= before + 2 * r.callers; }))
        << sockets_open() - before << " sockets";
    if (r.release) example::release_held();
    for (auto& caller : callers) caller.join();
    example::release_held();
    for (auto& holder : holders) holder.join();
    for (const outcome& result : outcomes) {
      if (r.release) {
        EXPECT_EQ(result.status, HY_CALL_OK) << result.error;
        EXPECT_EQ(result.reply, "waited");
      } else {
        EXPECT_EQ(result.status, HY_CALL_REFUSED) << result.error;
        EXPECT_NE(result.error.find("all 2 handlers busy for 10 s"), std::string::npos) << result.error;
      }
    }
  }
  // Served as ever once the workers are free.
  std::string reply, error;
  EXPECT_EQ(hy_call("busy", "echo", "after", &reply, &error, call_limit_ms), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "after");
}

}  // namespace
