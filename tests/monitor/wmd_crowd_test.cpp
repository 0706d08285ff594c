// The real tavro_wmd with the WAN link library's stand-in, in a network
// namespace of its own, at the lowest descriptor limit it is run with: a
// crowd of callers that connect and never finish their requests takes what
// the bus may hold, and Show still reads its interface's real figures.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "address_limit.h"
#include "bodies.h"
#include "files.h"
#include "process.h"
#include "raw_bus.h"
#include "sandbox.h"
#include "wait_until.h"

namespace {

sandbox::run_result hyctl(const std::string& method, const std::string& body = "") {
  return sandbox::run({sandbox::binary("hyctl"), "call", "TavroWmd", method, body});
}

TEST(WmdCrowd, AtTheLowestDescriptorLimitShowReadsRealFigures) {
  sandbox::box_layout layout;
  layout.wan_library = sandbox::wan_link_library::standin;
  sandbox::box box(layout);
  sandbox::write_file("/etc/networkmanagement/device_info.json",
                      R"({"loop": {"ifname": "lo", "ip4_gw": "192.0.2.1", "tx_rate": 1000}})");
  sandbox::child_process::start_options options;
  options.descriptor_limit = 64;
  sandbox::child_process daemon({sandbox::binary("tavro_wmd"), "foreground"}, options);
  ASSERT_TRUE(sandbox::wait_until([] { return hyctl("help").status == 0; })) << daemon.err();
  const std::string limits = sandbox::read_file("/proc/" + std::to_string(daemon.pid()) + "/limits");
  ASSERT_NE(limits.find("Max open files            64 "), std::string::npos) << limits;

  std::vector<int> crowd;
  for (int i = 0; i < 200; ++i) {
    // Part of a header, and no more.
    const int fd = testkit::connect_service("TavroWmd");
    if (fd < 0) continue;
    send(fd, "HYQ1", 4, MSG_NOSIGNAL);
    crowd.push_back(fd);
  }
  for (int round = 0; round < 5; ++round) {
    const sandbox::run_result shown = hyctl("Show_monitor_iface", R"({"ifname": "lo"})");
    ASSERT_EQ(shown.status, 0) << shown.err;
    Json::Value reply;
    ASSERT_TRUE(Json::Reader().parse(shown.out, reply, false)) << shown.out;
    const Json::Value& figures = reply["data"]["IFACE"]["lo"];
    // A file that could not be opened reads as null.
    for (const char* name : {"operstate", "carrier", "rx_bytes", "tx_bytes"}) {
      EXPECT_FALSE(figures[name].isNull()) << name << " in " << shown.out;
    }
  }
  for (int fd : crowd) close(fd);
}

// Eight callers at once of the costliest bodies, with the daemon's address
// space limited to 64 MB: each gets its envelope (the parse failure of a
// body refused or whose check ran out of memory, or the exception outcome
// of a body that is no object), or the bus's refusal of a body it had no
// memory to read, and the daemon serves on.
TEST(WmdCrowd, UnderAMemoryLimitTheCostliestBodiesEndNoDaemon) {
  const std::string unavailable = testkit::address_limit_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  sandbox::box_layout layout;
  layout.wan_library = sandbox::wan_link_library::standin;
  sandbox::box box(layout);
  sandbox::child_process daemon(
      testkit::under_address_limit(64 << 20, {sandbox::binary("tavro_wmd"), "foreground"}));
  ASSERT_TRUE(sandbox::wait_until([] { return hyctl("help").status == 0; })) << daemon.err();
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> results;
  } cases[] = {
      {"1 MiB of arrays nested 997 deep", testkit::nested_arrays(1 << 20), {"Json parse failed."}},
      {"1 MiB of [[],[],...]", testkit::empty_arrays(1 << 20), {"Json parse failed."}},
      {"131071 bytes of [[],[],...]", testkit::empty_arrays(131071),
       {"UNSPEC error.", "Json parse failed."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> add = {sandbox::binary("hyctl"), "call", "TavroWmd",
                                          "Add_monitor_iface", "-"};
    for (const sandbox::run_result& reply : testkit::run_at_once(8, add, c.body)) {
      if (testkit::refused_for_memory(reply)) continue;
      ASSERT_EQ(reply.status, 0) << reply.err;
      Json::Value envelope;
      ASSERT_TRUE(Json::Reader().parse(reply.out, envelope, false)) << reply.out;
      const std::string result = envelope["data"]["result"].asString();
      EXPECT_NE(std::find(c.results.begin(), c.results.end(), result), c.results.end()) << result;
    }
    ASSERT_EQ(hyctl("help").status, 0) << daemon.err();
  }
  EXPECT_FALSE(daemon.wait(std::chrono::milliseconds(0))) << daemon.err();
}

}  // namespace
