// The test double: what the control file sets is what the calls do, and the
// journal tells every call with its arguments in order.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <tavrosetup.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tavrosetup_double.h>

#include "files.h"
#include "sandbox.h"

namespace {

using tavrosetup_double::journal;
using tavrosetup_double::set_control;
using line_list = std::vector<std::string>;

Json::Value parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value, false)) << text;
  return value;
}

std::unique_ptr<WmObj> created(const std::string& ifname) {
  WmObj* raw = nullptr;
  EXPECT_EQ(Create_wm_obj(&raw, ifname, "192.0.2.1", 500), 0);
  return std::unique_ptr<WmObj>(raw);
}

TEST(Double, DefaultsWithoutAControlFile) {
  sandbox::box box;  // fresh /run: the double's folder does not exist yet
  {
    // The inner block destroys the object before the ping tests run, which puts "destroy" ahead of
    // their lines in the journal.
    auto obj = created("wan1");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->start(), 0);
    EXPECT_EQ(obj->get_dev(), "wan1");
    EXPECT_EQ(obj->get_slave(), "wan1");
    EXPECT_EQ(obj->reload_nf_condition(), 0);
    // Accepted, so the state below shows bandwidth 0 in place of the 500 from created().
    EXPECT_EQ(obj->reset_bandwidth(0), 0) << "the double refuses nothing by itself";
    EXPECT_EQ(obj->setup_dbg(2), 0);
    // The state is keyed by interface name. It reflects the calls above: debug 2 from setup_dbg,
    // nf_reloads 1 from the single reload.
    EXPECT_EQ(obj->get_state(), parsed(R"({"wan1": {"gateway": "192.0.2.1", "bandwidth": 0,
                                           "debug": 2, "nf_reloads": 1}})"));
  }
  EXPECT_EQ(Start_nexthop_udp_test(true), 0);
  EXPECT_EQ(Start_rglink_ping_test(0), 0);
  EXPECT_EQ(Stop_nexthop_udp_test(), 0);
  // Fields are separated by tabs: operation, interface name where there is one, arguments, then
  // the result code. The getters, setup_dbg, destroy and Stop_nexthop_udp_test have no code field,
  // and a bool argument is written as 1 or 0.
  EXPECT_EQ(journal(), (line_list{
                           "Create_wm_obj\twan1\t192.0.2.1\t500\t0",
                           "start\twan1\t0",
                           "get_dev\twan1",
                           "get_slave\twan1",
                           "reload_nf_condition\twan1\t0",
                           "reset_bandwidth\twan1\t0\t0",
                           "setup_dbg\twan1\t2",
                           "get_state\twan1",
                           "destroy\twan1",
                           "Start_nexthop_udp_test\t1\t0",
                           "Start_rglink_ping_test\t0\t0",
                           "Stop_nexthop_udp_test",
                       }));
}

// An exact interface name wins over "*", and a name matched by neither gets 0. Both objects live
// through all cases, so what one case changes carries over to the next.
TEST(Double, ConfiguredCodesByNameAndWildcard) {
  sandbox::box box;
  struct test_case {
    const char* member;
    std::function<int(WmObj&)> call;
    const char* entry;  // journal line of wan1's call, without the result
  } cases[] = {
      {"start", [](WmObj& o) { return o.start(); }, "start\twan1"},
      {"reload_nf_condition", [](WmObj& o) { return o.reload_nf_condition(); },
       "reload_nf_condition\twan1"},
      {"reset_bandwidth", [](WmObj& o) { return o.reset_bandwidth(900); },
       "reset_bandwidth\twan1\t900"},
      {"setup_dbg", [](WmObj& o) { return o.setup_dbg(1); }, nullptr},
  };
  auto wan1 = created("wan1");
  auto wan2 = created("wan2");
  ASSERT_TRUE(wan1 && wan2);
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.member);
    Json::Value control;
    // With both entries set, wan1 gets its own 7 while wan2 falls to the wildcard's -9.
    control[c.member]["wan1"] = 7;
    control[c.member]["*"] = -9;
    set_control(control);
    // Drops the creation lines and those of earlier cases, so that entry 0 is wan1's call.
    tavrosetup_double::clear_journal();
    EXPECT_EQ(c.call(*wan1), 7);
    EXPECT_EQ(c.call(*wan2), -9);
    // setup_dbg has no entry because its journal line carries no code to compare.
    if (c.entry != nullptr) {
      EXPECT_EQ(journal().at(0), std::string(c.entry) + "\t7");
    }

    control[c.member].removeMember("*");
    set_control(control);
    EXPECT_EQ(c.call(*wan2), 0) << "a name not listed, without a wildcard";
  }
  // A refused bandwidth is not kept.
  EXPECT_EQ(wan1->get_state()["wan1"]["bandwidth"].asUInt64(), 500u);
}

TEST(Double, FailedCreateMakesNoObject) {
  sandbox::box box;
  // Return codes for a creation sit under "create", but a throw is listed under the function's
  // name, "Create_wm_obj".
  set_control(parsed(R"({"create": {"bad0": 3}})"));
  WmObj* obj = nullptr;
  EXPECT_EQ(Create_wm_obj(&obj, "bad0", "", 10), 3);
  EXPECT_EQ(obj, nullptr);
  // Released and deleted in one statement, so "destroy" is already journaled when the list is
  // compared. The failed creation has no such line.
  delete created("good0").release();
  EXPECT_EQ(journal(), (line_list{"Create_wm_obj\tbad0\t\t10\t3", "Create_wm_obj\tgood0\t192.0.2.1\t500\t0",
                              "destroy\tgood0"}));
}

TEST(Double, SlaveAndStateComeFromTheControlFile) {
  sandbox::box box;
  // A configured state is returned whole, whatever its JSON type, and is not wrapped under the
  // interface name as the default one is.
  set_control(parsed(R"({"slave": {"br-wan": "eth1"},
                         "state": {"br-wan": ["any", {"json": 1}], "eth9": null}})"));
  auto bridge = created("br-wan");
  auto other = created("eth9");
  EXPECT_EQ(bridge->get_slave(), "eth1");
  // eth9 has no slave entry, so it is its own slave.
  EXPECT_EQ(other->get_slave(), "eth9");
  EXPECT_EQ(bridge->get_state(), parsed(R"(["any", {"json": 1}])"));
  EXPECT_TRUE(other->get_state().isNull()) << "a configured null is returned as it is";

  // The file is read at every call, so a change shows on the same object.
  set_control(parsed(R"({"slave": {"br-wan": "eth2"}})"));
  EXPECT_EQ(bridge->get_slave(), "eth2");
  // Without the file the same object goes back to the default, its own name.
  tavrosetup_double::clear_control();
  EXPECT_EQ(bridge->get_slave(), "br-wan");
}

TEST(Double, ConfiguredThrowsAreRaisedAndJournaled) {
  sandbox::box box;
  struct test_case {
    const char* operation;
    std::function<void(WmObj&)> call;
    const char* entry;
  } cases[] = {
      {"start", [](WmObj& o) { o.start(); }, "start\twan1\tthrow"},
      {"get_dev", [](WmObj& o) { o.get_dev(); }, "get_dev\twan1\tthrow"},
      {"get_slave", [](WmObj& o) { o.get_slave(); }, "get_slave\twan1\tthrow"},
      {"get_state", [](WmObj& o) { o.get_state(); }, "get_state\twan1\tthrow"},
      {"reload_nf_condition", [](WmObj& o) { o.reload_nf_condition(); },
       "reload_nf_condition\twan1\tthrow"},
      {"reset_bandwidth", [](WmObj& o) { o.reset_bandwidth(8); }, "reset_bandwidth\twan1\t8\tthrow"},
      {"setup_dbg", [](WmObj& o) { o.setup_dbg(5); }, "setup_dbg\twan1\t5\tthrow"},
  };
  auto wan1 = created("wan1");
  auto wan2 = created("wan2");
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Either the interface's own name or "*" in the operation's list must set the throw off.
    for (const char* listed : {"wan1", "*"}) {
      Json::Value control;
      // Appending to the missing member makes it an array, as in {"throw": {"start": ["wan1"]}}.
      control["throw"][c.operation].append(listed);
      set_control(control);
      tavrosetup_double::clear_journal();
      try {
        c.call(*wan1);
        ADD_FAILURE() << "did not throw";
      } catch (const std::runtime_error& e) {
        // The message names the interface called, also when the list held only "*".
        EXPECT_EQ(std::string(e.what()), std::string("tavrosetup double: ") + c.operation + " wan1");
      }
      // Comparing the whole journal shows that a throwing call leaves exactly one line, with
      // "throw" where a result would stand; getters, which otherwise have no result field, get it
      // too.
      EXPECT_EQ(journal(), line_list{c.entry});
      // Under "*" wan2 is covered as well, so only the exact name can show that others go on.
      if (std::string(listed) == "wan1") {
        EXPECT_NO_THROW(c.call(*wan2));
      }
    }
  }

  set_control(parsed(R"({"throw": {"Create_wm_obj": ["bad1"]}})"));
  tavrosetup_double::clear_journal();
  WmObj* obj = nullptr;
  EXPECT_THROW(Create_wm_obj(&obj, "bad1", "gw", 1), std::runtime_error);
  // The throw must leave the caller's pointer untouched, so there is nothing to delete.
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(journal(), line_list{"Create_wm_obj\tbad1\tgw\t1\tthrow"});

  // The ping tests, by their argument as text or "*".
  struct free_case {
    const char* operation;
    const char* listed;
    std::function<void()> call;
    const char* entry;
  } free_calls[] = {
      {"Start_nexthop_udp_test", "1", [] { Start_nexthop_udp_test(true); },
       "Start_nexthop_udp_test\t1\tthrow"},
      {"Start_rglink_ping_test", "7", [] { Start_rglink_ping_test(7); },
       "Start_rglink_ping_test\t7\tthrow"},
      {"Stop_nexthop_udp_test", "*", [] { Stop_nexthop_udp_test(); },
       "Stop_nexthop_udp_test\tthrow"},
  };
  // An argument is matched by its text: true as "1", port 7 as "7". Stop_nexthop_udp_test takes
  // none, so its case uses "*".
  for (const free_case& c : free_calls) {
    SCOPED_TRACE(c.operation);
    Json::Value control;
    control["throw"][c.operation].append(c.listed);
    set_control(control);
    tavrosetup_double::clear_journal();
    EXPECT_THROW(c.call(), std::runtime_error);
    EXPECT_EQ(journal(), line_list{c.entry});
  }
  set_control(parsed(R"({"throw": {"Start_rglink_ping_test": ["7"]}})"));
  EXPECT_EQ(Start_rglink_ping_test(8), 0) << "another port is not listed";
  EXPECT_NO_THROW(Start_nexthop_udp_test(false));
}

TEST(Double, WanInfoRecordsFailureOrTheFile) {
  sandbox::box box;
  sandbox::write_file("/etc/networkmanagement/device_info.json",
                      R"({"wan1": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 10}})");
  wan_info_map map;

  // An empty path reads the device_info.json written above, yet the journal shows the path as
  // passed, empty.
  EXPECT_EQ(get_available_wan_info(map, "", 0), 0) << "no control: the file as it is";
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["wan1"]["ifname"], "eth1");

  set_control(parsed(R"({"wan_info": {"records": {"a": {"ifname": "x"}, "b": 5}}})"));
  // Emptied so that the size check counts only what the next call puts in.
  map.clear();
  EXPECT_EQ(get_available_wan_info(map, "/no/such/file", 0), 0) << "records, whatever the file";
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["a"], parsed(R"({"ifname": "x"})"));
  // A record need not be an object; the 5 arrives as it is.
  EXPECT_EQ(map["b"], 5);

  set_control(parsed(R"({"wan_info": {"fail": -4}})"));
  map.clear();
  EXPECT_EQ(get_available_wan_info(map, "", 0), -4);
  // A configured failure adds no records.
  EXPECT_TRUE(map.empty());

  set_control(parsed(R"({"throw": {"get_available_wan_info": ["*"]}})"));
  EXPECT_THROW(get_available_wan_info(map, "/some/path", 0), std::runtime_error);

  // The last field is the result, not the third argument: the failing call was passed 0 as well
  // and shows -4.
  EXPECT_EQ(journal(), (line_list{"get_available_wan_info\t\t0", "get_available_wan_info\t/no/such/file\t0",
                              "get_available_wan_info\t\t-4", "get_available_wan_info\t/some/path\tthrow"}));
}

TEST(Double, PingTestResultsAndUnreadableControl) {
  sandbox::box box;
  // These two keys hold the code itself, with no level for names or arguments.
  set_control(parsed(R"({"nexthop": 11, "rglink": -12})"));
  EXPECT_EQ(Start_nexthop_udp_test(false), 11);
  EXPECT_EQ(Start_rglink_ping_test(3), -12);

  // A control file that is not JSON counts as none, also one too deep for
  // the reader, which raises on it.
  sandbox::write_file(tavrosetup_double::control_path, "{ not json");
  EXPECT_EQ(Start_nexthop_udp_test(true), 0);
  // The 5000 open brackets exceed the reader's nesting limit. The valid "nexthop": 5 ahead of them
  // must not be used, hence 0 and not 5.
  sandbox::write_file(tavrosetup_double::control_path, R"({"nexthop": 5, "x": )" + std::string(5000, '['));
  EXPECT_EQ(Start_nexthop_udp_test(true), 0);
  // Calls made under an unreadable control file are still journaled, with the default result.
  EXPECT_EQ(journal(), (line_list{"Start_nexthop_udp_test\t0\t11", "Start_rglink_ping_test\t3\t-12",
                              "Start_nexthop_udp_test\t1\t0", "Start_nexthop_udp_test\t1\t0"}));
}

// A configured delay holds the call up; the others go on at once.
TEST(Double, DelayHoldsACallUp) {
  sandbox::box box;
  // Delays are in milliseconds, keyed by operation.
  set_control(parsed(R"({"delay": {"start": 300}})"));
  WmObj* raw = nullptr;
  ASSERT_EQ(Create_wm_obj(&raw, "wan1", "", 1), 0);
  std::unique_ptr<WmObj> obj(raw);
  // Taken after the creation, so only start() is timed.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(obj->start(), 0);
  // Only a lower bound, as a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  EXPECT_EQ(journal(), (line_list{"Create_wm_obj\twan1\t\t1\t0", "start\twan1\t0"}));
}

TEST(Double, JournalKeepsOneLinePerCall) {
  sandbox::box box;
  WmObj* obj = nullptr;
  ASSERT_EQ(Create_wm_obj(&obj, "odd\tname\n", "back\\slash", 1), 0);
  delete obj;
  // Tabs and line feeds inside an argument become a backslash and a letter, which keeps one call
  // to a line and its fields separable. Backslashes are doubled, so a literal backslash followed
  // by t stays distinct from an escaped tab.
  EXPECT_EQ(journal(), (line_list{"Create_wm_obj\todd\\tname\\n\tback\\\\slash\t1\t0", "destroy\todd\\tname\\n"}));
}

}  // namespace
