// Many clients at once against one pool: Add, Del, Show, Reload and the
// other commands on the same few names, with the stop callback arriving in
// the middle. Run under ThreadSanitizer this also proves the locking; in any
// build it checks that no request hangs and that once the service is freed
// the pool is empty and every object the library made has been destroyed.
#include <tavrosetup_double.h>

#include <atomic>
#include <map>
#include <random>
#include <signal.h>
#include <thread>

#include "wait_until.h"
#include "wmd.h"
#include "wmd_harness.h"

namespace {

using line_list = std::vector<std::string>;

class Concurrency : public wmd_test::Service {};

std::string request_for(const std::string& method, const std::string& name) {
  if (method == "Add_monitor_iface")
    return R"({"ifname": ")" + name + R"(", "gateway": "192.0.2.1", "bandwidth": 1000})";
  if (method == "Reset_iface_bandwidth") return R"({"ifname": ")" + name + R"(", "bandwidth": 7})";
  if (method == "Setup_debug") return R"({"debug": 2})";
  if (method == "Reload_monitor_iface" || method == "Reload_condition") return "";
  return R"({"ifname": ")" + name + "\"}";
}

// Objects that started and were not destroyed since, per device name.
std::map<std::string, int> live_objects(const line_list& journal) {
  std::map<std::string, int> live;
  for (const std::string& line : journal) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string call = line.substr(0, tab);
    const std::string rest = line.substr(tab + 1);
    const std::string dev = rest.substr(0, rest.find('\t'));
    if (call == "start" && rest == dev + "\t0") ++live[dev];
    if (call == "destroy") --live[dev];
  }
  for (auto it = live.begin(); it != live.end();) it = it->second == 0 ? live.erase(it) : ++it;
  return live;
}

TEST_F(Concurrency, ManyClientsAndAStopKeepThePoolConsistent) {
  tavrosetup_double::set_control(wmd_test::parse_json(R"({"wan_info": {"records": {
      "a": {"ifname": "eth0", "ip4_gw": "192.0.2.1", "tx_rate": 1},
      "b": {"ifname": "eth1", "ip4_gw": "192.0.2.2", "tx_rate": 2}}}})"));
  // Mostly Add and Del on two names, so that two Adds of one name often meet.
  const char* methods[] = {"Add_monitor_iface",  "Add_monitor_iface",    "Add_monitor_iface",
                           "Add_monitor_iface",  "Del_monitor_iface",    "Del_monitor_iface",
                           "Show_monitor_iface", "Reload_monitor_iface", "Reload_condition",
                           "Reset_iface_bandwidth", "Setup_debug"};
  const char* names[] = {"eth1", "eth2"};
  constexpr int clients = 8;
  constexpr int requests = 150;

  std::atomic<int> answered{0};
  std::atomic<bool> bad_reply{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 pick(static_cast<unsigned>(c));
      for (int i = 0; i < requests; ++i) {
        const std::string method = methods[pick() % std::size(methods)];
        const std::string name = names[pick() % std::size(names)];
        wmd_test::service_reply reply = wmd_test::call(method, request_for(method, name));
        if (reply.status != 0) return;  // the service has stopped
        Json::Value envelope = wmd_test::parse_json(reply.body);
        if (envelope["data"]["command"] != method) bad_reply = true;
        ++answered;
      }
    });
  }
  // Two stop callbacks at once in the middle of it: one runs, one is ignored.
  ASSERT_TRUE(sandbox::wait_until([&] { return answered >= clients * requests * 2 / 3; }));
  std::thread first([] { onSignal(SIGTERM); });
  std::thread second([] { onSignal(SIGINT); });
  first.join();
  second.join();
  for (auto& t : threads) t.join();
  finish();

  EXPECT_FALSE(bad_reply);
  const line_list journal = tavrosetup_double::journal();
  std::map<std::string, int> in_pool;
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    for (WmObj* obj : wm_obj_pool) ++in_pool[obj->get_dev()];
  }
  EXPECT_EQ(in_pool, (std::map<std::string, int>{}));
  EXPECT_EQ(live_objects(journal), (std::map<std::string, int>{}));
  EXPECT_GE(wmd_test::logged_starting("[WARNING] onSignal: ").size(), 1u);
  EXPECT_EQ(wmd_test::logged_starting("[WARNING] onSignal done.").size(),
            wmd_test::logged_starting("[WARNING] onSignal: ").size());
}

// A stop callback after the service has been freed logs its two records and
// touches no service (a freed one would be used after free under ASan).
TEST_F(Concurrency, StopCallbackAfterTheServiceIsFreed) {
  add("eth1");
  stop();
  clear_traces();
  onSignal(SIGTERM);
  EXPECT_EQ(wmd_test::log_lines(),
            (std::vector<std::string>{"[WARNING] onSignal: 15", "[WARNING] onSignal done."}));
  EXPECT_EQ(tavrosetup_double::journal(), std::vector<std::string>{"Stop_nexthop_udp_test"});
}

// Many Adds of one name released at once: exactly one is pooled, every other
// one is told it is a duplicate.
TEST_F(Concurrency, SimultaneousAddsOfOneNamePoolOne) {
  constexpr int clients = 12;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> waiting{clients};
    std::atomic<int> added{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        --waiting;
        while (waiting > 0) std::this_thread::yield();
        Json::Value reply = wmd_test::envelope(
            "Add_monitor_iface", R"({"ifname": "eth7", "gateway": "192.0.2.7", "bandwidth": 7})");
        if (reply["error"] == 0) ++added;
        if (reply["error"] == -3006) ++duplicates;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(duplicates, clients - 1);
    EXPECT_EQ(pooled(), std::vector<std::string>{"eth7"});
    ASSERT_EQ(wmd_test::envelope("Del_monitor_iface", R"({"ifname": "eth7"})")["error"], 0);
  }
}

}  // namespace
