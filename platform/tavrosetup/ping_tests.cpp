// The ping tests of the stand-in send no traffic: each start and stop is
// written to the log stream and kept in a small process-wide state.
// Test commands reach these from any thread without a lock of the daemon's,
// hence the atomics.
#include <tavrosetup.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "log_stream.h"
#include "ping_tests.h"

namespace {

std::atomic<bool> nexthop_running{false};
std::atomic<bool> nexthop_check_group{false};
std::atomic<int> rglink_port{0};

}  // namespace

int Start_nexthop_udp_test(bool check_group) {
  nexthop_check_group = check_group;
  nexthop_running = true;
  tavrosetup::log_debug("Start_nexthop_udp_test: check_group " +
                        std::to_string(check_group ? 1 : 0) + " (no traffic is sent)");
  return 0;
}

int Start_rglink_ping_test(int rglink) {
  if (rglink == 0) {
    tavrosetup::log_debug("Start_rglink_ping_test: port 0 refused");
    return -EINVAL;
  }
  rglink_port = rglink;
  tavrosetup::log_debug("Start_rglink_ping_test: port " + std::to_string(rglink) +
                        " (no traffic is sent)");
  return 0;
}

int Stop_nexthop_udp_test() {
  nexthop_running = false;
  tavrosetup::log_debug("Stop_nexthop_udp_test");
  return 0;
}

namespace tavrosetup {

Json::Value ping_test_state() {
  Json::Value state(Json::objectValue);
  state["nexthop_running"] = nexthop_running.load();
  state["check_group"] = nexthop_check_group.load();
  state["rglink_port"] = rglink_port.load();
  return state;
}

}  // namespace tavrosetup
