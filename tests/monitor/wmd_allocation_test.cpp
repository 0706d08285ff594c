// An allocation of a request's path that fails, at each allocation in turn
// (std::bad_alloc at that point, as when memory runs out), in-process on the
// real bus: the request ends with its command's failure answer (or no reply
// at all) and a record, and the daemon serves the next request as before.
#include <halyard_client.h>
#include <json/reader.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocations.h"
#include "log_records.h"
#include "sandbox.h"
#include "wait_until.h"
#include "wmd.h"
#include "wmd_service.h"

namespace {

// Which allocation of the next request fails (0: none), and how many the
// last request made on its worker.
std::atomic<std::size_t> failing{0};
std::atomic<std::size_t> made{0};

void failing_handler(const char* method, hy_io* io, int fd) {
  made = allocations::made_failing_at(failing.exchange(0),
                                      [&] { service_handler(method, io, fd); });
}

struct service_reply {
  int status;
  std::string body;
};

service_reply call(const std::string& method, const std::string& body) {
  service_reply reply{0, {}};
  reply.status = hy_call("TavroWmd", method, body, &reply.body, nullptr, 20000);
  return reply;
}

// The pool each request starts from: eth9 alone.
void reset_pool() {
  std::lock_guard<std::mutex> hold(wm_lck);
  empty_pool();
  ASSERT_EQ(create_and_pool("eth9", "192.0.2.9", 100), 0);
}

bool is_unspec_envelope(const std::string& reply, const std::string& command) {
  Json::Value value;
  return Json::Reader().parse(reply, value, false) && value["data"]["command"] == command &&
         value["data"]["result"] == "UNSPEC error." && value["error"] == -3001;
}

TEST(WmdAllocations, EachAllocationThatFailsEndsOnlyItsRequest) {
  sandbox::box box;
  ASSERT_EQ(wmd_service::start(failing_handler), "");
  const struct {
    const char* method;
    std::string body;
  } requests[] = {
      {"Add_monitor_iface", R"({"ifname": "eth1", "gateway": "192.0.2.1", "bandwidth": 100})"},
      {"Show_monitor_iface", ""},
      {"help", R"({"method": "Setup_debug"})"},
      // A "CMD: " record cut at its bound, a tree built under the large turn.
      {"Del_monitor_iface", R"({"ifname": "eth9", "pad": ")" + std::string(100000, 'x') + "\"}"},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method);
    reset_pool();
    made = 0;
    const service_reply normal = call(request.method, request.body);
    ASSERT_EQ(normal.status, HY_CALL_OK);
    ASSERT_TRUE(sandbox::wait_until([] { return made != 0; }));
    const std::size_t allocations_made = made;
    for (std::size_t n = 1; n <= allocations_made; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations_made));
      reset_pool();
      ASSERT_EQ(truncate(wmd_test::log_path, 0), 0);
      failing = n;
      const service_reply failed = call(request.method, request.body);
      const std::vector<std::string> lines = wmd_test::log_lines();
      const auto logged = [&lines](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      };
      if (failed.status != HY_CALL_OK) {
        // The reply could not be written: the handler's code says so.
        EXPECT_EQ(failed.status, HY_CALL_NO_REPLY);
        EXPECT_TRUE(logged("[ERROR] CB failed, Ret: -3025"));
      } else if (failed.body != normal.body) {
        if (std::string(request.method) == "help") {
          // Its name lost with the memory: the general text, or nothing
          // when the reply itself could not take the text.
          EXPECT_TRUE(failed.body == help_msg || failed.body.empty()) << failed.body;
        } else {
          EXPECT_TRUE(is_unspec_envelope(failed.body, request.method)) << failed.body;
          EXPECT_TRUE(logged("[ERROR] Error: std::bad_alloc"));
        }
      }
      reset_pool();
      const service_reply next = call(request.method, request.body);
      ASSERT_EQ(next.status, HY_CALL_OK);
      ASSERT_EQ(next.body, normal.body);
    }
  }
  wmd_service::stop();
}

}  // namespace
