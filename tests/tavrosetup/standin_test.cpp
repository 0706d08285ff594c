// The stand-in against real interfaces: veth pairs, a bridge and a macvlan
// made in this test's own network namespace, read through its own /sys.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <tavrosetup.h>
#include <unistd.h>

#include <memory>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "sandbox.h"
#include "wait_until.h"

namespace {

// ASSERT_EQ leaves only this function: a failed command marks the test as failed, but the caller
// goes on with its next line.
void ip(const std::string& args) {
  auto result = sandbox::run({"/bin/sh", "-c", "ip " + args});
  ASSERT_EQ(result.status, 0) << "ip " << args << ": " << result.err;
}

// A link made for one test and deleted after it (deleting one end of a veth
// pair deletes both).
struct veth_link {
  std::string name;
  explicit veth_link(std::string n, const std::string& how) : name(std::move(n)) {
    ip("link add " + name + " " + how);
  }
  // Calls the shell directly instead of ip(), so a link that is already gone at this point does
  // not fail the test. Links go in reverse order of declaration, so one stacked on another must be
  // declared after it.
  ~veth_link() { sandbox::run({"/bin/sh", "-c", "ip link del " + name + " 2>/dev/null"}); }
};

// Hands the raw pointer to a unique_ptr, so the object is deleted with the test. A fatal assertion
// cannot be used in a function that returns a value, so failures are only noted here: the result
// may be null, and callers assert on it before use. An object whose start() failed is still
// returned.
std::unique_ptr<WmObj> started(const std::string& dev) {
  WmObj* raw = nullptr;
  EXPECT_EQ(Create_wm_obj(&raw, dev, "192.0.2.1", 1000), 0) << dev;
  std::unique_ptr<WmObj> obj(raw);
  if (obj) {
    EXPECT_EQ(obj->start(), 0) << dev;
  }
  return obj;
}

// Asks for the state anew on each call, so two calls around an event can be compared, and a wait
// can poll it.
Json::Value figures(WmObj& obj) { return obj.get_state()[obj.get_dev()]; }

// Sends `count` broadcast Ethernet frames of a local experimental type out
// of `dev`: traffic that never leaves the namespace and needs no address.
void send_frames(const std::string& dev, int count) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(::if_nametoindex(dev.c_str()));
  to.sll_halen = ETH_ALEN;
  // A raw packet socket takes the link header from the caller: six bytes of broadcast destination,
  // six of source, then the type 0x88b5. The remaining 50 bytes are zero.
  unsigned char frame[64] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x88, 0xb5};
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof frame));
  }
  ::close(fd);
}

// A line of the daemon's format: "[DEBUG] ", "YYYY-MM-DD HH:MM:SS.mmm ", the message.
bool has_debug_line(const std::string& log, const std::string& message) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Ten characters of date, a space, twelve of time and the closing space make 24, so the
    // message starts at 8 + 24 = 32. "Stop_nexthop_udp_test" has 21 characters and needs a line of
    // exactly 53. The length is compared first because compare() and substr() throw when the start
    // lies past the end of a short line.
    const size_t stamp = 24;
    if (line.size() != 8 + stamp + message.size() || line.compare(0, 8, "[DEBUG] ") != 0 ||
        line.compare(8 + stamp, std::string::npos, message) != 0)
      continue;
    const std::string time = line.substr(8, stamp);
    bool shaped = true;
    for (size_t i = 0; i < stamp; ++i) {
      // Only the shape counts: a 'd' stands for any digit and every other character for itself, so
      // a month of 99 would pass.
      const char expected = std::string("dddd-dd-dd dd:dd:dd.ddd ")[i];
      shaped = shaped && (expected == 'd' ? std::isdigit(static_cast<unsigned char>(time[i])) != 0
                                          : time[i] == expected);
    }
    if (shaped) return true;
  }
  return false;
}

TEST(StandIn, RefusesNamesNoInterfaceCanHave) {
  // The kernel's name buffer holds 16 bytes with the closing null, so 16 characters are one too
  // many. The name with a null inside is built with its length of 8; without it the string would
  // end at "nul", a valid name.
  const std::string refused[] = {
      "", ".", "..", "a/b", "../../etc", "sixteen-chars-xx", "has space", "tab\tname",
      "line\nfeed", std::string("nul\0byte", 8), "alias:1",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    WmObj* obj = nullptr;
    EXPECT_NE(Create_wm_obj(&obj, name, "192.0.2.1", 1000), 0);
    EXPECT_EQ(obj, nullptr);
  }
  WmObj* obj = nullptr;
  // Creation needs no such interface, and takes an empty gateway and a bandwidth of 0.
  ASSERT_EQ(Create_wm_obj(&obj, "fifteen-chars-x", "", 0), 0) << "a 15-byte name is valid";
  delete obj;
}

TEST(StandIn, StartFailsWithoutTheInterface) {
  WmObj* raw = nullptr;
  ASSERT_EQ(Create_wm_obj(&raw, "wan-missing", "192.0.2.1", 1000), 0);
  std::unique_ptr<WmObj> obj(raw);
  EXPECT_NE(obj->start(), 0);

  // Declared after the object, so the interface is deleted while the object still exists.
  veth_link link("wan-missing", "type veth peer name wan-peer");
  EXPECT_EQ(obj->start(), 0) << "the same object starts once the interface exists";
}

TEST(StandIn, StateFollowsTheKernel) {
  veth_link pair("wana", "type veth peer name wanb");
  auto obj = started("wana");
  ASSERT_TRUE(obj);
  Json::Value state = obj->get_state();
  ASSERT_TRUE(state.isObject());
  ASSERT_EQ(state.getMemberNames(), std::vector<std::string>{"wana"});
  EXPECT_EQ(state["wana"]["operstate"], "down");
  EXPECT_TRUE(state["wana"]["carrier"].isNull()) << "the kernel gives no carrier while down";
  EXPECT_EQ(state["wana"]["gateway"], "192.0.2.1");
  EXPECT_EQ(state["wana"]["bandwidth"].asUInt64(), 1000u);

  ip("link set wana up");
  ip("link set wanb up");
  // The kernel may update the operational state after the command has returned, so it is polled. A
  // veth end has carrier only when both ends are up.
  ASSERT_TRUE(sandbox::wait_until([&] { return figures(*obj)["operstate"] == "up"; }));
  EXPECT_EQ(figures(*obj)["carrier"].asInt(), 1);

  // The kernel may send packets of its own once a link is up, so the counters need not start at 0
  // and may grow by more than the 25 frames. Hence the difference and the lower bounds, 25 * 64 =
  // 1600 bytes.
  const Json::Value before = figures(*obj);
  send_frames("wana", 25);
  const Json::Value after = figures(*obj);
  EXPECT_GE(after["tx_packets"].asUInt64(), before["tx_packets"].asUInt64() + 25);
  EXPECT_GE(after["tx_bytes"].asUInt64(), before["tx_bytes"].asUInt64() + 25 * 64);

  // This object is created after the frames were sent, so the 25 must come from the interface's
  // own counter, not from counting since start().
  auto peer = started("wanb");
  ASSERT_TRUE(peer);
  EXPECT_GE(figures(*peer)["rx_packets"].asUInt64(), 25u);

  // The other end going down takes the carrier from wana, which itself stays set up: that is
  // "lowerlayerdown", not "down". A null carrier would not equal 0, so the wait needs a real
  // reading.
  ip("link set wanb down");
  ASSERT_TRUE(sandbox::wait_until([&] { return figures(*obj)["carrier"] == 0; }));
  EXPECT_EQ(figures(*obj)["operstate"], "lowerlayerdown");
}

TEST(StandIn, SlaveIsTheOneLowerOrMemberDevice) {
  veth_link pair("wanc", "type veth peer name wand");
  veth_link bridge("br-wan", "type bridge");
  veth_link pair2("wane", "type veth peer name wanf");
  veth_link vlan_like("mv-wan", "link wanc type macvlan");

  // The objects are started once, before any port is added, so each answer below must follow the
  // ports as they are at the call. With no single candidate the device's own name comes back.
  auto bridge_obj = started("br-wan");
  auto veth_obj = started("wanc");
  auto macvlan_obj = started("mv-wan");
  ASSERT_TRUE(bridge_obj && veth_obj && macvlan_obj);

  EXPECT_EQ(bridge_obj->get_slave(), "br-wan") << "a bridge without ports";
  ip("link set wand master br-wan");
  EXPECT_EQ(bridge_obj->get_slave(), "wand") << "a bridge with one port";
  ip("link set wanf master br-wan");
  EXPECT_EQ(bridge_obj->get_slave(), "br-wan") << "a bridge with two ports";
  ip("link set wand nomaster");
  EXPECT_EQ(bridge_obj->get_slave(), "wanf") << "a port that left";
  ip("link set wanf nomaster");
  EXPECT_EQ(bridge_obj->get_slave(), "br-wan") << "the last port that left";

  EXPECT_EQ(macvlan_obj->get_slave(), "wanc") << "a device on one lower device";
  // The macvlan on top of wanc does not count: only devices below or inside one do.
  EXPECT_EQ(veth_obj->get_slave(), "wanc") << "a plain device";
  ip("link set wane master br-wan");
  EXPECT_EQ(bridge_obj->get_slave(), "wane") << "a port that came later";
}

TEST(StandIn, SettingsShowInTheState) {
  veth_link pair("wang", "type veth peer name wanh");
  auto obj = started("wang");
  ASSERT_TRUE(obj);
  EXPECT_NE(obj->reset_bandwidth(0), 0);
  EXPECT_EQ(figures(*obj)["bandwidth"].asUInt64(), 1000u) << "a refused bandwidth is not kept";
  EXPECT_EQ(obj->reset_bandwidth(5000), 0);
  EXPECT_EQ(obj->setup_dbg(3), 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(obj->reload_nf_condition(), 0);

  const Json::Value state = figures(*obj);
  EXPECT_EQ(state["bandwidth"].asUInt64(), 5000u);
  EXPECT_EQ(state["debug"].asInt(), 3);
  EXPECT_EQ(state["nf_reloads"].asUInt64(), 2u);
}

TEST(StandIn, PingTestsAreRecordedNotSent) {
  sandbox::box box;
  // The stream must point at this file before the calls below, since their records are read back
  // from it.
  reopen_setup_logger("/var/log/network/tavro_wmd.log");
  veth_link pair("wani", "type veth peer name wanj");
  auto obj = started("wani");
  ASSERT_TRUE(obj);

  // These functions take no object, yet what they record shows in the state of this one. The
  // refused port 0 leaves a line in the log, checked at the end.
  EXPECT_NE(Start_rglink_ping_test(0), 0);
  EXPECT_EQ(Start_rglink_ping_test(4), 0);
  EXPECT_EQ(Start_nexthop_udp_test(true), 0);
  Json::Value tests = figures(*obj)["ping_tests"];
  EXPECT_EQ(tests["nexthop_running"], true);
  EXPECT_EQ(tests["check_group"], true);
  EXPECT_EQ(tests["rglink_port"], 4);

  EXPECT_EQ(Stop_nexthop_udp_test(), 0);
  EXPECT_EQ(figures(*obj)["ping_tests"]["nexthop_running"], false);

  const std::string log = sandbox::read_file("/var/log/network/tavro_wmd.log");
  for (const char* record :
       {"Start_rglink_ping_test: port 0 refused", "Start_rglink_ping_test: port 4 (no traffic is sent)",
        "Start_nexthop_udp_test: check_group 1 (no traffic is sent)", "Stop_nexthop_udp_test"}) {
    EXPECT_TRUE(has_debug_line(log, record)) << record << "\n" << log;
  }
}

}  // namespace
