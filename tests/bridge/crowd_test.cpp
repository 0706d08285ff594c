// ferryd under a crowd of callers that never read their replies, at the
// lowest descriptor limit it is run with: what the crowd holds stays within
// the bus's budgets, so every other caller gets the script's reply or a
// refusal with a reason, never the empty reply of a script that could not
// be started for want of a descriptor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "address_limit.h"
#include "bodies.h"
#include "ferryd_fixture.h"
#include "raw_bus.h"

namespace {

using namespace ferryd_test;

// Replies larger than a socket holds, which their callers never read.
std::vector<int> unread_replies() {
  std::vector<int> crowd;
  const std::string request = testkit::request_frame("print", "524288");
  for (int i = 0; i < (sanitized ? 16 : 40); ++i) {
    const int fd = testkit::connect_service("ferryd");
    if (fd < 0) break;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    crowd.push_back(fd);
  }
  return crowd;
}

// Idle callers, accepted as fast as eight threads can connect.
std::vector<int> idle_arrivals() { return testkit::connect_idle_callers("ferryd", 8, 60); }

TEST(FerrydCrowd, AtTheLowestDescriptorLimitEveryCallerGetsItsReplyOrARefusal) {
  const struct {
    const char* name;
    std::vector<int> (*make)();
  } crowds[] = {{"unread replies", unread_replies}, {"idle arrivals", idle_arrivals}};
  for (const auto& kind : crowds) {
    SCOPED_TRACE(kind.name);
    ferryd_box box;
    sandbox::child_process::start_options options;
    options.descriptor_limit = 64;
    sandbox::child_process daemon({sandbox::binary("ferryd"), "foreground"}, options);
    ASSERT_TRUE(wait_serving());
    ASSERT_EQ(call("say_ok", "{}").out, "ok\n");

    // The crowd comes while callers that read call.
    struct outcome {
      int status = -1;
      std::string out, err;
    };
    std::vector<outcome> outcomes(24);
    std::vector<std::thread> callers;
    std::vector<int> crowd;
    std::thread crowding([&] { crowd = kind.make(); });
    for (auto& result : outcomes) {
      callers.emplace_back([&result] {
        const sandbox::run_result r = call("say_ok", "{}");
        result = {r.status, r.out, r.err};
      });
    }
    crowding.join();
    for (auto& caller : callers) caller.join();
    for (const outcome& result : outcomes) {
      // hyctl: 0 the reply, 4 refused by the bus with its reason.
      if (result.status == 0) {
        EXPECT_EQ(result.out, "ok\n");
      } else {
        EXPECT_EQ(result.status, 4) << result.err;
        EXPECT_NE(result.err.find("refused"), std::string::npos) << result.err;
      }
    }
    for (const log_record& record : records(default_log)) {
      EXPECT_EQ(record.message.find("cannot run the management script"), std::string::npos)
          << record.message;
    }
    for (int fd : crowd) close(fd);
  }
}

// Eight callers at once of the costliest bodies, with the daemon's address
// space limited to 64 MB: each gets its answer (the script's reply, "Json
// parse failed." for a body refused or whose check ran out of memory, the
// empty reply of a text too long for an argument, or the bus's refusal of a
// body it had no memory to read), and the daemon serves on. An allocation
// that failed on a request's path used to end it.
TEST(FerrydCrowd, UnderAMemoryLimitTheCostliestBodiesEndNoDaemon) {
  const std::string unavailable = testkit::address_limit_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  ferryd_box box;
  sandbox::child_process daemon(
      testkit::under_address_limit(64 << 20, {sandbox::binary("ferryd"), "foreground"}));
  ASSERT_TRUE(wait_serving()) << daemon.err();
  const std::string checked = testkit::empty_arrays(131071);
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> replies;
  } cases[] = {
      {"1 MiB of arrays nested 997 deep", testkit::nested_arrays(1 << 20), {""}},
      {"1 MiB of [[],[],...]", testkit::empty_arrays(1 << 20), {""}},
      {"131071 bytes of arrays nested 997 deep", testkit::nested_arrays(131071),
       {"Json parse failed."}},
      {"131071 bytes of [[],[],...]", checked,
       {netstrings({script_path, "m", checked}), "Json parse failed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const sandbox::run_result& reply :
         testkit::run_at_once(8, {sandbox::binary("hyctl"), "call", "ferryd", "m", "-"}, c.body)) {
      if (testkit::refused_for_memory(reply)) continue;
      EXPECT_EQ(reply.status, 0) << reply.err;
      EXPECT_NE(std::find(c.replies.begin(), c.replies.end(), reply.out), c.replies.end())
          << reply.out.substr(0, 100);
    }
    ASSERT_EQ(call("say_ok", "{}").out, "ok\n") << daemon.err();
  }
  EXPECT_FALSE(daemon.wait(std::chrono::milliseconds(0))) << daemon.err();
}

}  // namespace
