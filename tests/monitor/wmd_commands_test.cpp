// The nine commands against the test double: each outcome table as a table
// of cases, the member conversions, look-ups by device and slave name, and
// the codes the dispatcher logs ("CB failed, Ret: ").
#include <tavrosetup_double.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "wmd.h"
#include "wmd_harness.h"

namespace {

using wmd_test::await_logged;
using wmd_test::call;
using wmd_test::envelope;
using wmd_test::journal_starting;
using wmd_test::logged;
using wmd_test::logged_starting;
using line_list = std::vector<std::string>;

// This code comes back with several texts ("UNSPEC error.", "Reload monitor iface failed.",
// "Reload condition failed."), so each check pairs it with the result text to tell them apart.
constexpr int unspec = -3001;

// One request and the envelope it must get. `result` null: neither "result"
// nor "error"; `returned`: the code the handler gives the dispatcher.
struct command_row {
  const char* body;
  const char* result;
  // Compared only when `result` is not null; in a row without a result its value has no effect.
  int error;
  // Kept apart from `error` because the two can differ: a missing attribute gives -3003 in the
  // reply of both Add_monitor_iface and Reset_iface_bandwidth, but only the latter also returns it
  // to the dispatcher.
  int returned;
};

class Commands : public wmd_test::Service {
 protected:
  // Sends every row, checks its envelope, and once the service is freed
  // checks the "CB failed" records against the codes the rows return.
  // `earlier`: codes that requests before these rows returned.
  void expect_rows(const char* method, const std::vector<command_row>& rows,
                   const std::vector<int>& earlier = {}) {
    // The log is compared as a whole at the end, so codes returned before the rows have to be
    // counted in too, unless the test cleared the traces after they were logged.
    line_list failures;
    for (int code : earlier) failures.push_back(failure_line(code));
    for (const command_row& row : rows) {
      SCOPED_TRACE(std::string(method) + " " + row.body);
      Json::Value reply = envelope(method, row.body);
      EXPECT_EQ(reply["data"]["command"], method);
      if (row.result == nullptr) {
        EXPECT_FALSE(reply["data"].isMember("result"));
        EXPECT_FALSE(reply.isMember("error"));
      } else {
        EXPECT_EQ(reply["data"]["result"], row.result);
        EXPECT_EQ(reply["error"], row.error);
      }
      // A handler that returns 0 must leave no "CB failed" record. Such a row adds nothing here,
      // and a stray record then makes the final comparison fail.
      if (row.returned != 0) failures.push_back(failure_line(row.returned));
    }
    // This stops the service, so a test can send no more requests after expect_rows. The journal
    // and the log can still be read, and several tests do so.
    expect_failures_after_stop(failures);
  }

  static std::string failure_line(int code) {
    return "[ERROR] CB failed, Ret: " + std::to_string(code);
  }

  // Stops the service first so that no record is still to come. Both lists are then sorted: the
  // order of the records does not matter, but their number does, since duplicates are kept.
  // `expected` is a copy because it is sorted here.
  void expect_failures_after_stop(line_list expected) {
    stop();
    line_list got = logged_starting("[ERROR] CB failed");
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }

  // The outer member picks the behaviour and the inner one usually the device: {"start": {"eth3":
  // 4}} makes the start of eth3 give 4. "nexthop" and "rglink" take a bare number instead.
  static void control(const std::string& json) {
    tavrosetup_double::set_control(wmd_test::parse_json(json));
  }
};

// toStyledString ends its text with a newline, which is why each expected outcome ends in "\n". A
// reply with neither "result" nor "error" comes out as " null\n", so it cannot pass for a success.
std::string outcome(const Json::Value& reply) {
  return reply["data"]["result"].asString() + " " + reply["error"].toStyledString();
}

// ---- the bandwidth of Add_monitor_iface and Reset_iface_bandwidth

// What a "bandwidth" member comes to.
enum class taken_as {
  value,    // that number is used
  missing,  // counts as no bandwidth
  raises,   // the conversion raises ("stoull")
};

struct bandwidth_case {
  const char* member;  // JSON text of "bandwidth"; null: absent
  taken_as taken;
  const char* value = "";  // the number used, for Taken::value
};

// Strings follow std::stoull: leading blanks and a sign are accepted, reading stops at the first
// non-digit ("12abc" is 12), and "-1" wraps to 2^64 - 1. No digits at all, or 2^64 itself, raises.
// JSON numbers must be whole and not negative, so -5 and 1.5 count as missing where "-1" does not.
// A result of 0 is missing in either form.
const bandwidth_case bandwidth_cases[] = {
    {"1000", taken_as::value, "1000"},
    {"\"1000\"", taken_as::value, "1000"},
    {"12.0", taken_as::value, "12"},
    {"\"12abc\"", taken_as::value, "12"},
    {"\" +7\"", taken_as::value, "7"},
    {"\"-1\"", taken_as::value, "18446744073709551615"},
    {"18446744073709551615", taken_as::value, "18446744073709551615"},
    {"0", taken_as::missing},
    {"\"0\"", taken_as::missing},
    {"-5", taken_as::missing},
    {"1.5", taken_as::missing},
    {"true", taken_as::missing},
    {"null", taken_as::missing},
    {"[5]", taken_as::missing},
    {"{\"n\": 5}", taken_as::missing},
    {nullptr, taken_as::missing},
    {"\"abc\"", taken_as::raises},
    {"\"\"", taken_as::raises},
    {"\"18446744073709551616\"", taken_as::raises},
};

// `members` must hold at least one member and no braces, because the bandwidth is joined on after
// a comma. A null `bandwidth` leaves the member out, which is not the same as sending JSON null.
std::string with_bandwidth(const std::string& members, const char* bandwidth) {
  if (bandwidth == nullptr) return "{" + members + "}";
  return "{" + members + ", \"bandwidth\": " + bandwidth + "}";
}

TEST_F(Commands, BandwidthConversions) {
  add("eth9");
  // Reset_iface_bandwidth looks objects up by slave name, so its requests say wan9 while the
  // journal lines name the device eth9.
  control(R"({"slave": {"eth9": "wan9"}})");
  for (const bandwidth_case& c : bandwidth_cases) {
    SCOPED_TRACE(c.member == nullptr ? "absent" : c.member);
    const std::string expected = c.value;
    // Each case starts with an empty journal and log; otherwise the exact journal comparisons
    // below would also see the lines of earlier cases.
    clear_traces();

    Json::Value added = envelope(
        "Add_monitor_iface", with_bandwidth(R"("ifname": "eth1", "gateway": "192.0.2.1")", c.member));
    Json::Value reset = envelope("Reset_iface_bandwidth",
                                 with_bandwidth(R"("ifname": "wan9")", c.member));
    if (c.taken == taken_as::missing) {
      EXPECT_EQ(outcome(added), "missing attribute ifname, gateway or bandwidth. -3003\n");
      // The warning shows 0 for each of the unusable forms, so "true", -5 and an absent member all
      // read the same in the log.
      EXPECT_TRUE(logged("[WARNING] ifname: [eth1], gateway: [192.0.2.1], bandwidth: [0]"));
      EXPECT_EQ(outcome(reset), "missing attribute ifname or bandwidth. -3003\n");
      EXPECT_TRUE(journal_starting("Create_wm_obj").empty());
      EXPECT_TRUE(journal_starting("reset_bandwidth").empty());
    } else if (c.taken == taken_as::raises) {
      EXPECT_EQ(outcome(added), "UNSPEC error. -3001\n");
      EXPECT_EQ(outcome(reset), "UNSPEC error. -3001\n");
      // Both commands raise, so two records are due. The text after "Error: " is the exception's
      // own, which shows that the conversion raised and not a later step.
      EXPECT_EQ(await_logged("[ERROR] Error: ", 2), (line_list{"[ERROR] Error: stoull", "[ERROR] Error: stoull"}));
    } else {
      EXPECT_EQ(outcome(added), "Success. 0\n");
      // A journal line is the call, its arguments and the code it gave, separated by tabs. The
      // last field, 0, is that code and not part of the bandwidth.
      EXPECT_EQ(journal_starting("Create_wm_obj"),
                line_list{"Create_wm_obj\teth1\t192.0.2.1\t" + expected + "\t0"});
      EXPECT_TRUE(logged("[DEBUG] Ifname: eth1, Gateway: 192.0.2.1, Bandwidth: " + expected));
      EXPECT_EQ(outcome(reset), "Success. 0\n");
      EXPECT_EQ(journal_starting("reset_bandwidth"),
                line_list{"reset_bandwidth\teth9\t" + expected + "\t0"});
      EXPECT_TRUE(logged("[DEBUG] Reset Ifname: wan9's Bandwidth: " + expected +
                         ", Bandwidth: " + expected));
      // eth1 has to leave the pool again, or the next case's Add would be refused as a duplicate
      // (-3006) before its bandwidth could show any effect.
      EXPECT_EQ(envelope("Del_monitor_iface", R"({"ifname": "eth1"})")["error"], 0);
    }
  }
}

// ---- Add_monitor_iface

TEST_F(Commands, AddOutcomes) {
  // The order of the last two rows matters: the number 5 is taken as the name "5" and pooled, so
  // the string "5" after it is a duplicate. Every refusal here returns 0 to the dispatcher, so no
  // "CB failed" record is expected.
  expect_rows("Add_monitor_iface",
              {
                  {"", "IO Read failed.", -3024, 0},
                  {"abc", "Json parse failed.", -3019, 0},
                  {"[]", "UNSPEC error.", unspec, 0},
                  {R"({"gateway": "192.0.2.1", "bandwidth": 1})",
                   "missing attribute ifname, gateway or bandwidth.", -3003, 0},
                  {R"({"ifname": "eth1", "bandwidth": 1})",
                   "missing attribute ifname, gateway or bandwidth.", -3003, 0},
                  {R"({"ifname": ["eth1"], "gateway": "192.0.2.1", "bandwidth": 1})",
                   "UNSPEC error.", unspec, 0},
                  {R"({"ifname": 5, "gateway": "192.0.2.1", "bandwidth": 1})", "Success.", 0, 0},
                  {R"({"ifname": "5", "gateway": "192.0.2.1", "bandwidth": 1})",
                   "Duplicate IFNAME.", -3006, 0},
              });
  // One creation for the whole table: the refused requests, the duplicate included, never get as
  // far as making a monitor object.
  EXPECT_EQ(journal_starting("Create_wm_obj"), line_list{"Create_wm_obj\t5\t192.0.2.1\t1\t0"});
  EXPECT_TRUE(logged("[WARNING] Duplicated ifname: 5"));
  EXPECT_TRUE(logged("[DEBUG] CMD: abc"));
  // No "CMD: " record may be followed directly by the prefix of another record, as would happen if
  // two records ran together on one line.
  EXPECT_TRUE(logged_starting("[DEBUG] CMD: [DEBUG]").empty());
}

TEST_F(Commands, AddRefusesADeviceNameButNotASlaveName) {
  add("eth1");
  control(R"({"slave": {"eth1": "wan1"}})");
  EXPECT_EQ(outcome(envelope("Add_monitor_iface",
                             R"({"ifname": "eth1", "gateway": "192.0.2.7", "bandwidth": 5})")),
            "Duplicate IFNAME. -3006\n");
  // wan1 is already the slave name of eth1, yet it is accepted as a device name: the duplicate
  // check compares device names only, unlike the look-up in Del_monitor_iface.
  add("wan1");
  EXPECT_EQ(pooled(), (line_list{"eth1", "wan1"}));
}

// A monitor object that cannot be made or started is reported, not pooled,
// and (when it was made) destroyed at once.
TEST_F(Commands, AddReportsFailuresOfTheLibrary) {
  add("eth1");
  // eth2 fails when it is made and eth3 when it is started. The different codes, 3 and 4, show
  // which step each reply comes from.
  control(R"({"create": {"eth2": 3}, "start": {"eth3": 4}})");
  clear_traces();
  EXPECT_EQ(outcome(envelope("Add_monitor_iface",
                             R"({"ifname": "eth2", "gateway": "192.0.2.2", "bandwidth": 5})")),
            "Failed 3\n");
  EXPECT_EQ(outcome(envelope("Add_monitor_iface",
                             R"({"ifname": "eth3", "gateway": "192.0.2.3", "bandwidth": 5})")),
            "Failed 4\n");
  const line_list journal = tavrosetup_double::journal();
  auto started = std::find(journal.begin(), journal.end(), "start\teth3\t4");
  ASSERT_NE(started, journal.end());
  // Guards the next line, which reads the entry after the start; without it a journal that ends
  // there would be read past its end.
  ASSERT_NE(started + 1, journal.end());
  EXPECT_EQ(*(started + 1), "destroy\teth3");
  // An object that was not made must not be started.
  EXPECT_TRUE(journal_starting("start\teth2").empty());
  EXPECT_EQ(pooled(), line_list{"eth1"});
  // Unlike refused input, failures of the library are also returned to the dispatcher, so both
  // codes appear in its records as well as in the replies.
  expect_failures_after_stop({failure_line(3), failure_line(4)});
}

// ---- Del_monitor_iface

TEST_F(Commands, DelOutcomes) {
  add("eth1");
  // The same request is sent twice at the end: the first removes eth1, the second finds nothing. A
  // missing name and an unknown one share -3005, so only the text separates them.
  expect_rows("Del_monitor_iface", {
                                       {"", "IO Read failed.", -3024, 0},
                                       {"abc", "Json parse failed.", -3019, 0},
                                       {"[]", "UNSPEC error.", unspec, 0},
                                       {"{}", "missing attribute ifname", -3005, 0},
                                       {R"({"ifname": ""})", "missing attribute ifname", -3005, 0},
                                       {R"({"ifname": "eth2"})", "Can't find iface.", -3005, 0},
                                       {R"({"ifname": "eth1"})", "Success.", 0, 0},
                                       {R"({"ifname": "eth1"})", "Can't find iface.", -3005, 0},
                                   });
  // eth1 was deleted before expect_rows stopped the service, so the stop has nothing left to
  // destroy and this one line is the deletion itself.
  EXPECT_EQ(journal_starting("destroy"), line_list{"destroy\teth1"});
  EXPECT_TRUE(logged("[DEBUG] Del iface: eth1"));
}

TEST_F(Commands, DelFindsByDeviceOrElseSlaveNameAndRemovesOnlyTheFirst) {
  add("eth1");
  add("eth2");
  add("eth3");
  // eth1 and eth2 share the slave name "wan", so the request below matches both, and pool order
  // decides that eth1 is the one to go.
  control(R"({"slave": {"eth1": "wan", "eth2": "wan", "eth3": "eth3"}})");
  clear_traces();
  EXPECT_EQ(outcome(envelope("Del_monitor_iface", R"({"ifname": "wan"})")), "Success. 0\n");
  EXPECT_EQ(journal_starting("destroy"), line_list{"destroy\teth1"});
  EXPECT_TRUE(logged("[DEBUG] Del iface: wan"));
  EXPECT_EQ(pooled(), (line_list{"eth2", "eth3"}));

  // The slave name is asked only of an object whose device name differs.
  clear_traces();
  EXPECT_EQ(outcome(envelope("Del_monitor_iface", R"({"ifname": "eth2"})")), "Success. 0\n");
  // The whole journal is compared, so any extra call would fail here. eth2 now heads the pool and
  // matches on get_dev, so neither its slave name nor eth3 is asked for.
  EXPECT_EQ(tavrosetup_double::journal(), (line_list{"get_dev\teth2", "destroy\teth2"}));
}

// ---- Show_monitor_iface

TEST_F(Commands, ShowListsEveryObjectWithoutAName) {
  add("eth1", "192.0.2.1", 1000);
  add("eth2", "192.0.2.2", 2000);
  // The raw reply is kept so that the bodies below, which all count as giving no name, can be held
  // to exactly the same text.
  const std::string listing = call("Show_monitor_iface").body;
  Json::Value reply = wmd_test::parse_json(listing);
  EXPECT_EQ(reply["error"], 0);
  EXPECT_FALSE(reply["data"].isMember("result"));
  // getMemberNames returns sorted keys, so this checks which objects are listed and says nothing
  // about pool order.
  EXPECT_EQ(reply["data"]["IFACE"].getMemberNames(), (line_list{"eth1", "eth2"}));
  EXPECT_EQ(reply["data"]["IFACE"]["eth2"]["bandwidth"], 2000);
  for (const char* body : {"{}", R"({"ifname": ""})", "null"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("Show_monitor_iface", body).body, listing);
  }
}

TEST_F(Commands, ShowOutcomes) {
  add("eth1", "192.0.2.1", 1000);
  control(R"({"slave": {"eth1": "wan1"}})");
  Json::Value by_dev = envelope("Show_monitor_iface", R"({"ifname": "eth1"})");
  EXPECT_EQ(by_dev["error"], 0);
  EXPECT_EQ(by_dev["data"]["IFACE"]["eth1"]["gateway"], "192.0.2.1");
  // Asked by slave name, the reply is equal in full, so the object is still listed under its
  // device name eth1 and not under wan1.
  EXPECT_EQ(envelope("Show_monitor_iface", R"({"ifname": "wan1"})"), by_dev);

  // A state of another shape is passed on whole for a name.
  control(R"({"state": {"eth1": [1, 2]}})");
  EXPECT_EQ(envelope("Show_monitor_iface", R"({"ifname": "eth1"})")["data"]["IFACE"],
            wmd_test::parse_json("[1, 2]"));
  tavrosetup_double::clear_control();

  // An unknown name is no error for Show_monitor_iface: the first row gets neither "result" nor
  // "error", where Del_monitor_iface answers -3005.
  expect_rows("Show_monitor_iface", {
                                        {R"({"ifname": "eth7"})", nullptr, 0, 0},
                                        {"abc", "Json parse failed.", -3019, 0},
                                        {"[]", "UNSPEC error.", unspec, 0},
                                        {R"({"ifname": {}})", "UNSPEC error.", unspec, 0},
                                    });
}

TEST_F(Commands, ShowOfTwoObjectsWithOneDeviceNameHoldsTheLaterOne) {
  // Two records with one device name are both pooled: a reload has no duplicate check like that of
  // Add_monitor_iface.
  control(R"({"wan_info": {"records": {
      "a": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 1},
      "b": {"ifname": "eth1", "ip4_gw": "192.0.2.9", "tx_rate": 2}}}})");
  EXPECT_EQ(outcome(envelope("Reload_monitor_iface")), "Success. 0\n");
  EXPECT_EQ(pooled(), (line_list{"eth1", "eth1"}));
  const line_list created = journal_starting("Create_wm_obj");
  ASSERT_EQ(created.size(), 2u);
  // Which record is made second is read from the journal and not assumed. The listing is keyed by
  // device name, so the second object overwrites the first, and its gateway is the one that must
  // show.
  const std::string later_gateway = created[1].find("192.0.2.9") != std::string::npos
                                        ? "192.0.2.9"
                                        : "192.0.2.1";
  Json::Value reply = envelope("Show_monitor_iface");
  EXPECT_EQ(reply["data"]["IFACE"].getMemberNames(), line_list{"eth1"});
  EXPECT_EQ(reply["data"]["IFACE"]["eth1"]["gateway"], later_gateway);
}

// ---- Reload_monitor_iface

const char two_records[] = R"({
  "wan_a": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 100},
  "wan_b": {"ifname": "eth2", "ip4_gw": "192.0.2.2"}
})";

TEST_F(Commands, ReloadWithoutAPathHandsOnTheEmptyPath) {
  control(std::string(R"({"wan_info": {"records": )") + two_records + "}}");
  for (const char* body : {"", "{}", R"({"path": ""})", "null"}) {
    SCOPED_TRACE(body);
    clear_traces();
    EXPECT_EQ(outcome(envelope("Reload_monitor_iface", body)), "Success. 0\n");
    // The empty field between the two tabs is the path as it was handed on. All four bodies lead
    // to it, the empty one included, which other commands refuse with -3024.
    EXPECT_EQ(journal_starting("get_available_wan_info"),
              line_list{"get_available_wan_info\t\t0"});
    EXPECT_TRUE(logged_starting("[DEBUG] Conf path: ").empty());
    EXPECT_TRUE(logged("[DEBUG] Exit tavro_wmd::77::reload_monitor_iface: 0"));
  }
  // A record without "tx_rate" is made with the rate 0.
  line_list created = journal_starting("Create_wm_obj");
  std::sort(created.begin(), created.end());
  // Only the last body's lines are left, as each turn clears the journal. They are sorted because
  // the order of the records is not part of the check. eth2 is made with rate 0, a bandwidth
  // Add_monitor_iface would refuse.
  EXPECT_EQ(created, (line_list{"Create_wm_obj\teth1\t192.0.2.1\t100\t0",
                            "Create_wm_obj\teth2\t192.0.2.2\t0\t0"}));
}

TEST_F(Commands, ReloadFromANamedFileReplacesThePool) {
  add("eth9");
  sandbox::write_file("/etc/networkmanagement/other.json", two_records);
  clear_traces();
  EXPECT_EQ(outcome(envelope("Reload_monitor_iface",
                             R"({"path": "/etc/networkmanagement/other.json"})")),
            "Success. 0\n");
  EXPECT_TRUE(logged("[DEBUG] Conf path: /etc/networkmanagement/other.json"));
  EXPECT_TRUE(logged("[DEBUG] Enter tavro_wmd::47::reload_monitor_iface"));
  const line_list journal = tavrosetup_double::journal();
  auto destroyed = std::find(journal.begin(), journal.end(), "destroy\teth9");
  auto first_create = std::find_if(journal.begin(), journal.end(), [](const std::string& l) {
    return l.rfind("Create_wm_obj", 0) == 0;
  });
  ASSERT_NE(destroyed, journal.end());
  // This also holds when nothing was created, since the search then gives the end of the journal.
  // The check of the pooled names below covers that case.
  EXPECT_LT(destroyed, first_create) << "old objects go before the first new one is made";
  line_list names = pooled();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (line_list{"eth1", "eth2"}));
}

// The stream notices a deleted log at its next record: the request's first
// record begins the new file, and the reload's records follow it there.
TEST_F(Commands, ReloadRecreatesADeletedLogBeforeItsEnterLine) {
  // A reload that finds no records is a success, so this test depends on nothing but the log.
  control(R"({"wan_info": {"records": {}}})");
  ASSERT_EQ(unlink(wmd_test::log_path), 0);
  EXPECT_EQ(outcome(envelope("Reload_monitor_iface")), "Success. 0\n");
  const line_list lines = wmd_test::log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[DEBUG] command: Reload_monitor_iface");
  EXPECT_EQ(lines[1], "[DEBUG] Enter tavro_wmd::47::reload_monitor_iface");
  EXPECT_TRUE(logged("[DEBUG] Exit tavro_wmd::77::reload_monitor_iface: 0"));
}

TEST_F(Commands, ReloadFailures) {
  add("eth9");
  // A missing file leaves the pool untouched.
  EXPECT_EQ(outcome(envelope("Reload_monitor_iface", R"({"path": "/etc/none.json"})")),
            "Reload monitor iface failed. -3001\n");
  // The information is read before the old objects are destroyed, so a failed read costs nothing.
  EXPECT_TRUE(journal_starting("destroy").empty());
  EXPECT_TRUE(logged("[DEBUG] Exit tavro_wmd::77::reload_monitor_iface: -3001"));
  EXPECT_EQ(pooled(), line_list{"eth9"});
  // The record is waited for before the traces are cleared, so that it cannot arrive late and be
  // counted with the next part's failures.
  EXPECT_EQ(await_logged("[ERROR] CB failed"), line_list{failure_line(unspec)});

  // Of three records one does not start: the others stay, the result is -3001.
  control(R"({"start": {"eth2": 6}, "wan_info": {"records": {
      "a": {"ifname": "eth1"}, "b": {"ifname": "eth2"}, "c": {"ifname": "eth3"}}}})");
  clear_traces();
  EXPECT_EQ(outcome(envelope("Reload_monitor_iface")), "Reload monitor iface failed. -3001\n");
  line_list names = pooled();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (line_list{"eth1", "eth3"}));
  // No sorting here: the old eth9 must go before the rebuild, and eth2 goes only once its start
  // has given 6. eth1 and eth3 stay.
  EXPECT_EQ(journal_starting("destroy"), (line_list{"destroy\teth9", "destroy\teth2"}));
  EXPECT_EQ(await_logged("[ERROR] CB failed"), line_list{failure_line(unspec)});

  // An error raised in the rebuild: objects made before it stay, the lock is free.
  control(R"({"throw": {"Create_wm_obj": ["eth5"]}, "wan_info": {"records": {
      "a": {"ifname": "eth5"}}}})");
  clear_traces();
  EXPECT_EQ(outcome(envelope("Reload_monitor_iface")), "UNSPEC error. -3001\n");
  // The exception leaves the handler before its Exit record is written, so the lack of that record
  // shows which way it ended.
  EXPECT_TRUE(logged_starting("[DEBUG] Exit tavro_wmd::77").empty());
  tavrosetup_double::clear_control();
  add("eth6");
  // An Add that gets through shows the lock was released. eth1 and eth3 of the previous reload are
  // gone, because the old pool was emptied before the creation raised.
  EXPECT_EQ(pooled(), line_list{"eth6"});

  // -3001 occurs here with two texts. The raised errors return 0 to the dispatcher, while a failed
  // reload returns -3001, so only the last row leaves a "CB failed" record.
  expect_rows("Reload_monitor_iface",
              {
                  {"abc", "Json parse failed.", -3019, 0},
                  {"[]", "UNSPEC error.", unspec, 0},
                  {R"({"path": ["x"]})", "UNSPEC error.", unspec, 0},
                  {R"({"path": "/etc/none.json"})", "Reload monitor iface failed.", unspec,
                   unspec},
              });
}

// What is not a WAN information file is refused unread, as a missing file
// is: a device that never ends, a FIFO that no one writes, a file too large.
TEST_F(Commands, ReloadRefusesWhatIsNoWanInformationFile) {
  add("eth9");
  const std::string fifo = "/etc/networkmanagement/fifo";
  // Opening a FIFO for reading normally blocks until someone writes, so a handler that simply
  // opened the path would hang here and not fail.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string large = "/etc/networkmanagement/large.json";
  // The 2 MiB of blanks (2 << 20 bytes) stand inside otherwise valid JSON, so the size is the only
  // ground for refusing the file.
  sandbox::write_file(large, R"({"a": {"ifname": "eth1"})" + std::string(2u << 20, ' ') + "}");
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {"/dev/zero", -EINVAL},
      {fifo, -EINVAL},
      {"/etc/networkmanagement", -EINVAL},
      {large, -EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    clear_traces();
    Json::Value request;
    request["path"] = c.path;
    EXPECT_EQ(outcome(envelope("Reload_monitor_iface", request.toStyledString())),
              "Reload monitor iface failed. -3001\n");
    // The cause shows only in the journal, as a negative errno value; the client gets the same
    // -3001 for each of these paths.
    EXPECT_EQ(journal_starting("get_available_wan_info"),
              line_list{"get_available_wan_info\t" + c.path + "\t" + std::to_string(c.code)});
    EXPECT_EQ(pooled(), line_list{"eth9"});
  }
}

// ---- Reload_condition

TEST_F(Commands, ReloadConditionAsksEveryObjectInPoolOrder) {
  // With an empty pool there is no object to fail, so the command succeeds.
  EXPECT_EQ(outcome(envelope("Reload_condition")), "Success. 0\n");
  add("eth1");
  add("eth2");
  add("eth3");
  control(R"({"slave": {"eth1": "wan1", "eth2": "wan2", "eth3": "wan3"},
              "reload_nf_condition": {"eth1": 1, "eth3": 2}})");
  clear_traces();
  expect_rows("Reload_condition", {
                                      {"", "Reload condition failed.", unspec, 0},
                                      {"abc", "Json parse failed.", -3019, 0},
                                      {"[1]", "Reload condition failed.", unspec, 0},
                                  });
  // Two passes over three objects: the empty body and [1] both reach the pool, and only "abc" is
  // stopped before it. eth1 fails with 1, yet eth2 and eth3 are still asked.
  EXPECT_EQ(journal_starting("reload_nf_condition"),
            (line_list{"reload_nf_condition\teth1\t1", "reload_nf_condition\teth2\t0",
                   "reload_nf_condition\teth3\t2", "reload_nf_condition\teth1\t1",
                   "reload_nf_condition\teth2\t0", "reload_nf_condition\teth3\t2"}));
  // The records name the slave, not the device: two failing objects in each of two passes make
  // four.
  EXPECT_EQ(logged_starting("[ERROR] wan"),
            (line_list{"[ERROR] wan1 reload_nf_condition() failed.",
                   "[ERROR] wan3 reload_nf_condition() failed.",
                   "[ERROR] wan1 reload_nf_condition() failed.",
                   "[ERROR] wan3 reload_nf_condition() failed."}));
}

TEST_F(Commands, ReloadConditionThatRaisesFreesThePool) {
  add("eth1");
  add("eth2");
  control(R"({"throw": {"reload_nf_condition": ["eth1"]}})");
  EXPECT_EQ(outcome(envelope("Reload_condition", "{}")), "UNSPEC error. -3001\n");
  EXPECT_TRUE(logged("[ERROR] Error: tavrosetup double: reload_nf_condition eth1"));
  tavrosetup_double::clear_control();
  // A lock still held after the exception would keep this second request from finishing.
  EXPECT_EQ(outcome(envelope("Reload_condition")), "Success. 0\n");
}

// ---- Reset_iface_bandwidth

TEST_F(Commands, ResetOutcomes) {
  add("eth1");
  add("eth2");
  // eth2 would give 5, but it shares the slave name "wan" with eth1, which comes first in the
  // pool. The Success in the last row therefore shows that only the first match is reset.
  control(R"({"slave": {"eth1": "wan", "eth2": "wan"}, "reset_bandwidth": {"eth2": 5}})");
  // Here every code in a reply is also returned to the dispatcher, the raised errors and the
  // refusals included, so each failing row leaves a record.
  expect_rows("Reset_iface_bandwidth",
              {
                  {"", "IO Read failed.", -3024, -3024},
                  {"abc", "Json parse failed.", -3019, -3019},
                  {"[]", "UNSPEC error.", unspec, unspec},
                  {R"({"bandwidth": 100})", "missing attribute ifname or bandwidth.", -3003,
                   -3003},
                  {R"({"ifname": "wan"})", "missing attribute ifname or bandwidth.", -3003, -3003},
                  {R"({"ifname": {}, "bandwidth": 100})", "UNSPEC error.", unspec, unspec},
                  // The device name does not count, only the slave name.
                  {R"({"ifname": "eth1", "bandwidth": 100})", "Can't find iface.", -3005, -3005},
                  {R"({"ifname": "wan", "bandwidth": 100})", "Success.", 0, 0},
              });
  EXPECT_EQ(journal_starting("reset_bandwidth"), line_list{"reset_bandwidth\teth1\t100\t0"});
}

TEST_F(Commands, ResetPassesTheLibrarysCodeOn) {
  add("eth1");
  control(R"({"reset_bandwidth": {"eth1": 5}})");
  expect_rows("Reset_iface_bandwidth", {
                                           {R"({"ifname": "eth1", "bandwidth": 100})", "Failed", 5, 5},
                                       });
}

// ---- Setup_debug

struct level_case {
  const char* body;
  int level;
};

TEST_F(Commands, SetupDebugLevels) {
  // Strings are read up to the first character that does not fit, so "3abc" is 3 and " -2" is -2.
  // Numbers must be whole and fit an int: 3.0 is 3, but 2.5 and 4294967296 (2^32) become 0.
  // Unusable input is not refused; it sets the level to 0.
  const level_case cases[] = {
      {R"({"debug": "3"})", 3},    {R"({"debug": 3})", 3},      {R"({"debug": 3.0})", 3},
      {R"({"debug": "3abc"})", 3}, {R"({"debug": " -2"})", -2}, {R"({"debug": "abc"})", 0},
      {R"({"debug": true})", 0},   {R"({"debug": null})", 0},   {R"({"debug": 2.5})", 0},
      {R"({"debug": 4294967296})", 0}, {R"({"debug": [3]})", 0}, {"{}", 0},
      {"", 0},                     {"null", 0},
  };
  EXPECT_EQ(outcome(envelope("Setup_debug", R"({"debug": 3})")), "Success 0\n");
  add("eth1");
  add("eth2");
  for (const level_case& c : cases) {
    SCOPED_TRACE(c.body);
    clear_traces();
    EXPECT_EQ(outcome(envelope("Setup_debug", c.body)), "Success 0\n");
    const std::string level = std::to_string(c.level);
    EXPECT_EQ(journal_starting("setup_dbg"),
              (line_list{"setup_dbg\teth1\t" + level, "setup_dbg\teth2\t" + level}));
  }
  // Without this the lines of the last case would still be in the journal, and the check that
  // refused requests set no level would fail.
  clear_traces();
  expect_rows("Setup_debug", {
                                 {"abc", "Json parse failed.", -3019, 0},
                                 {"[]", "UNSPEC error.", unspec, 0},
                             });
  EXPECT_TRUE(journal_starting("setup_dbg").empty());
}

// ---- Nexthop_Ping_Test

struct flag_case {
  const char* body;
  const char* flag;  // as the double journals it
  const char* line;  // the "check_group: " record, or null
};

TEST_F(Commands, NexthopGroupFlag) {
  // Only a JSON boolean is taken; "true" and 1 leave the flag at 0 without a record. False gives
  // the same flag as an absent member, so the record alone tells those two apart.
  const flag_case cases[] = {
      {"", "0", nullptr},
      {"{}", "0", nullptr},
      {R"({"check_group": "true"})", "0", nullptr},
      {R"({"check_group": 1})", "0", nullptr},
      {R"({"check_group": true})", "1", "[DEBUG] check_group: 1"},
      {R"({"check_group": false})", "0", "[DEBUG] check_group: 0"},
  };
  for (const flag_case& c : cases) {
    SCOPED_TRACE(c.body);
    clear_traces();
    EXPECT_EQ(outcome(envelope("Nexthop_Ping_Test", c.body)), "Success. 0\n");
    EXPECT_EQ(journal_starting("Start_nexthop_udp_test"),
              line_list{std::string("Start_nexthop_udp_test\t") + c.flag + "\t0"});
    EXPECT_EQ(logged_starting("[DEBUG] check_group: "),
              c.line == nullptr ? line_list{} : line_list{c.line});
  }
}

TEST_F(Commands, NexthopOutcomes) {
  control(R"({"nexthop": -1})");
  expect_rows("Nexthop_Ping_Test", {
                                       {"{}", "Failed", -1, -1},
                                       {"abc", "Json parse failed.", -3019, 0},
                                       {"[true]", "UNSPEC error.", unspec, 0},
                                   });
  // One line for three requests: a body that does not parse or is an array does not start the
  // test.
  EXPECT_EQ(journal_starting("Start_nexthop_udp_test"), line_list{"Start_nexthop_udp_test\t0\t-1"});
}

// ---- Rglink_Ping_Test

TEST_F(Commands, RglinkOutcomes) {
  // The port must be a string: 2 and null raise, while an absent member is merely missing. Leading
  // digits count, so " 7x" is 7 and "abc" is 0, and 0 means no port. A negative number is passed
  // on.
  expect_rows("Rglink_Ping_Test",
              {
                  {"", "No input data.", -3003, 0},
                  {"abc", "Json parse failed.", -3019, 0},
                  {"{}", "No specified rglink port number.", -3005, 0},
                  {"null", "No specified rglink port number.", -3005, 0},
                  {R"({"rglink": "0"})", "No specified rglink port number.", -3005, 0},
                  {R"({"rglink": "abc"})", "No specified rglink port number.", -3005, 0},
                  {R"({"rglink": 2})", "UNSPEC error.", unspec, 0},
                  {R"({"rglink": null})", "UNSPEC error.", unspec, 0},
                  {"[]", "UNSPEC error.", unspec, 0},
                  {R"({"rglink": "2"})", "Success.", 0, 0},
                  {R"({"rglink": "-1"})", "Success.", 0, 0},
                  {R"({"rglink": " 7x"})", "Success.", 0, 0},
              });
  EXPECT_EQ(journal_starting("Start_rglink_ping_test"),
            (line_list{"Start_rglink_ping_test\t2\t0", "Start_rglink_ping_test\t-1\t0",
                   "Start_rglink_ping_test\t7\t0"}));
}

TEST_F(Commands, RglinkPassesTheLibrarysCodeOn) {
  control(R"({"rglink": 3})");
  // The library's 3 becomes both the error in the reply and the code returned, while the refusals
  // in the table above return 0.
  expect_rows("Rglink_Ping_Test", {{R"({"rglink": "4"})", "Failed", 3, 3}});
}

}  // namespace
