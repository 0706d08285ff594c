// Dispatch and the reply envelope: help replies, names, the exact bytes of
// replies, a reply that cannot be written, and slots filled from the library.
#include <tavrosetup_double.h>
#include <halyard_client.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bodies.h"
#include "files.h"
#include "wmd.h"
#include "wmd_harness.h"

namespace {

using wmd_test::call;
using wmd_test::golden;
using wmd_test::logged_starting;

class Dispatch : public wmd_test::Service {
 protected:
  void SetUp() override {
    std::memcpy(saved_, command_table, sizeof saved_);
    Service::SetUp();
  }
  void TearDown() override {
    Service::TearDown();
    std::memcpy(command_table, saved_, sizeof saved_);
  }

 private:
  command_entry saved_[command_count];
};

struct help_case {
  std::string method;
  std::string body;
  const char* golden;  // null: an empty reply
};

// Valid-looking JSON nested deeper than jsoncpp's reader goes: it raises
// instead of returning false.
std::string nested(std::size_t depth, const std::string& open = "[") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  return text;
}

TEST_F(Dispatch, HelpRepliesAndMethodsThatAreNoCommand) {
  const help_case cases[] = {
      {"help", "", "help_general.txt"},
      {"help", R"({"method": "Setup_debug"})", "help_Setup_debug.txt"},
      {"help", R"({"method": "setup_debug"})", nullptr},
      {"help", R"({"method": "Nope"})", nullptr},
      {"help", R"({"method": 7})", nullptr},
      {"help", "abc", "help_general.txt"},
      {"help", "{}", "help_general.txt"},
      {"help", R"({"method": ""})", "help_general.txt"},
      {"help", R"({"method": null})", "help_general.txt"},
      {"help", R"({"method": ["Setup_debug"]})", "help_general.txt"},
      {"help", R"({"method": {"name": "Setup_debug"}})", "help_general.txt"},
      {"help", R"(["Setup_debug"])", "help_general.txt"},
      {"help", "null", "help_general.txt"},
      // A name that is not in the table is answered exactly like "help".
      {"HELP", "", "help_general.txt"},
      {"Help", R"({"method": "Rglink_Ping_Test"})", "help_Rglink_Ping_Test.txt"},
      {"add_monitor_iface", R"({"ifname": "eth1", "gateway": "192.0.2.1", "bandwidth": 1})",
       "help_general.txt"},
      {"Show_Monitor_Iface", "", "help_general.txt"},
      // Bodies the reader refuses by raising are bodies that are not JSON.
      {"help", nested(1001), "help_general.txt"},
      {"help", nested(5000, R"({"method": )"), "help_general.txt"},
      {"Nope", nested(1001), "help_general.txt"},
      {"Nope", nested(200000, "{\"a\":"), "help_general.txt"},
  };
  for (const help_case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 40));
    clear_traces();
    wmd_test::service_reply reply = call(c.method, c.body);
    ASSERT_EQ(reply.status, 0);
    EXPECT_EQ(reply.body, c.golden == nullptr ? "" : golden(c.golden));
    // The "command: " record is all a help reply logs.
    EXPECT_EQ(wmd_test::log_lines(), std::vector<std::string>{"[DEBUG] command: " + c.method});
  }
  // Once the service is freed no handler is left running: none has failed,
  // and no command ran.
  stop();
  EXPECT_TRUE(logged_starting("[ERROR] ").empty());
  EXPECT_TRUE(wmd_test::journal_starting("Create_wm_obj").empty());
}

TEST_F(Dispatch, EachCommandHasItsHelpText) {
  for (const char* name : {"Add_monitor_iface", "Del_monitor_iface", "Show_monitor_iface",
                           "Reload_monitor_iface", "Reload_condition", "Reset_iface_bandwidth",
                           "Setup_debug", "Nexthop_Ping_Test", "Rglink_Ping_Test"}) {
    SCOPED_TRACE(name);
    wmd_test::service_reply reply = call("help", std::string(R"({"method": ")") + name + "\"}");
    ASSERT_EQ(reply.status, 0);
    EXPECT_EQ(reply.body, golden(std::string("help_") + name + ".txt"));
  }
}

TEST_F(Dispatch, ReplyEnvelopesByteForByte) {
  EXPECT_EQ(call("Add_monitor_iface", "abc").body, golden("reply_parse_failure.txt"));
  EXPECT_EQ(call("Show_monitor_iface").body, golden("reply_show_nothing.txt"));

  add("eth1", "192.0.2.1", 1000);
  add("eth2", "192.0.2.2", 2000);
  Json::Value control;
  control["state"]["eth2"]["other"] = 1;  // no member named by the device
  tavrosetup_double::set_control(control);
  EXPECT_EQ(call("Show_monitor_iface").body, golden("reply_show_listing.txt"));

  EXPECT_EQ(call("Reset_iface_bandwidth", R"({"ifname": "eth1", "bandwidth": "abc"})").body,
            golden("reply_exception.txt"));
}

// A body too deep for the reader, which raises on it: the exception outcome
// with its record, as for any error raised while a command works; the two
// commands without an exception outcome of their own answer it as a body
// that is not JSON. The daemon goes on either way.
TEST_F(Dispatch, BodiesTooDeepForTheReader) {
  struct test_case {
    const char* method;
    bool exception_outcome;
  } const cases[] = {
      {"Add_monitor_iface", true},     {"Del_monitor_iface", true},
      {"Show_monitor_iface", true},    {"Reload_monitor_iface", true},
      {"Reset_iface_bandwidth", true}, {"Nexthop_Ping_Test", true},
      {"Rglink_Ping_Test", true},      {"Reload_condition", false},
      {"Setup_debug", false},
  };
  add("eth1");
  clear_traces();
  std::vector<std::string> records;  // expected, of the kinds below
  for (const test_case& c : cases) {
    for (const std::string& body : {nested(1001), nested(1001, R"({"ifname": )")}) {
      SCOPED_TRACE(std::string(c.method) + " " + body.substr(0, 20));
      Json::Value reply = wmd_test::envelope(c.method, body);
      EXPECT_EQ(reply["data"]["command"], c.method);
      EXPECT_EQ(reply["data"]["result"],
                c.exception_outcome ? "UNSPEC error." : "Json parse failed.");
      EXPECT_EQ(reply["error"], c.exception_outcome ? -3001 : -3019);
      records.push_back("[DEBUG] CMD: " + body);
      if (c.exception_outcome)
        records.push_back("[ERROR] Error: Exceeded stackLimit in readValue().");
    }
  }
  stop();
  std::vector<std::string> logged;
  for (const std::string& line : wmd_test::log_lines()) {
    if (line.rfind("[DEBUG] CMD: ", 0) == 0 || line.rfind("[ERROR] Error: ", 0) == 0)
      logged.push_back(line);
  }
  EXPECT_EQ(logged, records);
  EXPECT_EQ(pooled(), std::vector<std::string>{});
  // Reset_iface_bandwidth returns its outcome's code; the others return 0.
  EXPECT_EQ(logged_starting("[ERROR] CB failed"),
            (std::vector<std::string>{"[ERROR] CB failed, Ret: -3001",
                                      "[ERROR] CB failed, Ret: -3001"}));
  EXPECT_EQ(wmd_test::journal_starting("destroy"), std::vector<std::string>{"destroy\teth1"});
}

// Bodies of the costliest shapes at the bus's largest size. One whose JSON
// tree could pass the bound is refused before the reader runs, with a record
// that says why, and answered as a body that is not JSON: the frame's parse
// failure for every command, the general help for help. The others get what
// the reader makes of them.
TEST_F(Dispatch, BodiesWhoseTreeWouldPassTheBoundAreNotJson) {
  constexpr std::size_t mib = 1 << 20;
  // Far past the bound on x86-64 and 32-bit ARM alike: an object whose last
  // member is an array of zeros.
  const auto object_of_zeros = [](const std::string& members) {
    return "{" + members + R"(, "a": )" + testkit::zeros(mib - members.size() - 9) + "}";
  };
  struct test_case {
    const char* method;
    std::string body;
    bool refused;
  } const cases[] = {
      {"Add_monitor_iface", testkit::nested_arrays(mib), true},
      {"Del_monitor_iface", object_of_zeros(R"("ifname": "eth1")"), true},
      {"Setup_debug", testkit::zeros(mib), true},
      {"Reload_condition", testkit::empty_arrays(mib), true},
      {"help", object_of_zeros(R"("method": "Setup_debug")"), true},
      // Read whole: the exception outcome of a body that is no object.
      {"Add_monitor_iface", testkit::long_string(mib), false},
  };
  add("eth1");
  for (const test_case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.substr(0, 20));
    clear_traces();
    const wmd_test::service_reply reply = call(c.method, c.body);
    ASSERT_EQ(reply.status, 0);
    if (std::string(c.method) == "help") {
      EXPECT_EQ(reply.body, golden("help_general.txt"));
    } else {
      const Json::Value envelope = wmd_test::parse_json(reply.body);
      EXPECT_EQ(envelope["data"]["result"], c.refused ? "Json parse failed." : "UNSPEC error.");
      EXPECT_EQ(envelope["error"], c.refused ? -3019 : -3001);
    }
    const std::string start = "[ERROR] body of " + std::to_string(c.body.size()) +
                              " bytes not parsed: its JSON tree could take ";
    const std::string end = " bytes, over the bound of 8388608 bytes";
    const std::vector<std::string> records = logged_starting(start);
    ASSERT_EQ(records.size(), c.refused ? 1u : 0u);
    if (!c.refused) continue;
    const std::string& record = records.front();
    ASSERT_GT(record.size(), start.size() + end.size());
    EXPECT_EQ(record.substr(record.size() - end.size()), end);
    EXPECT_GT(std::stoull(record.substr(start.size())), 8388608u) << record;
  }
  // The refused Del_monitor_iface deleted nothing.
  EXPECT_EQ(pooled(), std::vector<std::string>{"eth1"});
}

// Whatever a request holds, each of its records stays one line: line feeds,
// carriage returns and other control characters are written escaped; a tab
// or a blank, which ends no line, as it came.
TEST_F(Dispatch, RequestTextCannotForgeARecord) {
  struct test_case {
    std::string method, body;
    std::vector<std::string> records;
  } cases[] = {
      {"he\nlp[ERROR] forged", "", {"[DEBUG] command: he\\nlp[ERROR] forged"}},
      {"\r\x01\x1f\x7f\t \xc3\xa9\\", "", {"[DEBUG] command: \\r\\x01\\x1f\\x7f\t \xc3\xa9\\"}},
      {"Show_monitor_iface", "{\"ifname\":\t\"eth1\"}",
       {"[DEBUG] command: Show_monitor_iface", "[DEBUG] CMD: {\"ifname\":\t\"eth1\"}"}},
      {"Setup_debug", "{\n\"debug\": 1}\n[ERROR] forged",
       {"[DEBUG] command: Setup_debug", "[DEBUG] CMD: {\\n\"debug\": 1}\\n[ERROR] forged"}},
      {"Del_monitor_iface", R"({"ifname": "a\nb\rc"})",
       {"[DEBUG] command: Del_monitor_iface", R"([DEBUG] CMD: {"ifname": "a\nb\rc"})",
        "[DEBUG] Del iface: a\\nb\\rc"}},
      {"Add_monitor_iface", R"({"ifname": "x\n", "gateway": "\u0002", "bandwidth": 0})",
       {"[DEBUG] command: Add_monitor_iface",
        R"([DEBUG] CMD: {"ifname": "x\n", "gateway": "\u0002", "bandwidth": 0})",
        "[WARNING] ifname: [x\\n], gateway: [\\x02], bandwidth: [0]"}},
  };
  tavrosetup_double::set_control(wmd_test::parse_json(R"({"slave": {"eth1": "a\nb\rc"}})"));
  add("eth1");
  for (const test_case& c : cases) {
    SCOPED_TRACE(c.method);
    clear_traces();
    ASSERT_EQ(call(c.method, c.body).status, 0);
    EXPECT_EQ(wmd_test::log_lines(), c.records);
  }
}

// A body of the bus's largest size, every byte escaped to four characters
// in its "CMD: " record: the record is cut at 64 KiB and says how much was
// left out, also when many such requests are logged at once. (Of those,
// the bus may refuse some with a reason, past its budget for bodies that
// arrive at once; each one served has its record.)
TEST_F(Dispatch, ALargestBodyMakesABoundedRecord) {
  const std::string body(1 << 20, '\x01');
  const std::size_t whole = std::strlen("[DEBUG] ") + 24 + std::strlen("CMD: ") + 4 * body.size();
  struct {
    const char* name;
    int clients;
  } const cases[] = {{"one request", 1}, {"eight at once", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_traces();
    (void)unlink((std::string(wmd_test::log_path) + ".1").c_str());
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.emplace_back([&body, &served] {
        const wmd_test::service_reply reply = call("Del_monitor_iface", body);
        if (reply.status == HY_CALL_REFUSED) return;
        EXPECT_EQ(reply.status, 0);
        EXPECT_NE(reply.body.find("Json parse failed."), std::string::npos) << reply.body;
        ++served;
      });
    }
    for (auto& t : clients) t.join();
    ASSERT_GT(served, 0);
    int records = 0;
    const std::string log = wmd_test::log_path;
    for (const std::string& path : {log + ".1", log}) {
      std::istringstream in(sandbox::read_file(path));
      for (std::string line; std::getline(in, line);) {
        const std::size_t body_at = line.find("CMD: ");
        if (body_at == std::string::npos) continue;
        ++records;
        EXPECT_LE(line.size() + 1, 65536u);
        const std::size_t note = line.rfind(" [");
        ASSERT_NE(note, std::string::npos) << line.substr(0, 60);
        const std::string tail = line.substr(note);
        std::size_t left = 0;
        ASSERT_EQ(std::sscanf(tail.c_str(), " [%zu bytes left out]", &left), 1) << tail;
        EXPECT_EQ(tail, " [" + std::to_string(left) + " bytes left out]");
        EXPECT_EQ(note + left, whole);
        std::string escaped;
        while (escaped.size() < note - body_at - 5) escaped += "\\x01";
        EXPECT_EQ(line.substr(body_at + 5, note - body_at - 5),
                  escaped.substr(0, note - body_at - 5));
      }
    }
    EXPECT_EQ(records, served);
  }
}

TEST_F(Dispatch, ReplyThatCannotBeWritten) {
  add("eth1");
  // A state larger than the bus takes in one reply.
  Json::Value control;
  control["state"]["eth1"] = std::string(17u << 20, 'x');
  tavrosetup_double::set_control(control);
  clear_traces();
  wmd_test::service_reply reply = call("Show_monitor_iface", R"({"ifname": "eth1"})");
  EXPECT_NE(reply.status, HY_CALL_OK);
  EXPECT_EQ(wmd_test::await_logged("[ERROR] CB failed"),
            std::vector<std::string>{"[ERROR] CB failed, Ret: -3025"});
  // The descriptor was released and the service goes on.
  tavrosetup_double::clear_control();
  EXPECT_EQ(wmd_test::envelope("Show_monitor_iface", R"({"ifname": "eth1"})")["error"], 0);
}

TEST_F(Dispatch, EmptySlotIsNeverCalled) {
  find_command("Setup_debug")->handler = nullptr;
  add("eth1");
  clear_traces();
  wmd_test::service_reply reply = call("Setup_debug", R"({"debug": 3})");
  ASSERT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, golden("help_general.txt"));
  stop();
  EXPECT_TRUE(wmd_test::journal_starting("setup_dbg").empty());
  EXPECT_EQ(wmd_test::logged_starting("[DEBUG] command: "),
            std::vector<std::string>{"[DEBUG] command: Setup_debug"});
  EXPECT_TRUE(logged_starting("[ERROR] ").empty());
}

// An empty slot takes the library's symbol of the command's name when it
// has one, and stays empty (answered like help) when it has none.
TEST_F(Dispatch, LinkLibraryFillsEmptySlotsFromTheLibrary) {
  {
    std::ifstream from(WMD_SYMBOL_LIB, std::ios::binary);
    std::ofstream to("/usr/lib/libtavrosetup.so.1", std::ios::binary | std::ios::trunc);
    to << from.rdbuf();
  }
  find_command("Setup_debug")->handler = nullptr;
  find_command("Rglink_Ping_Test")->handler = nullptr;
  ASSERT_EQ(link_library(), 0);
  EXPECT_EQ(logged_starting("[DEBUG] Load symbol: "),
            (std::vector<std::string>{
                "[DEBUG] Load symbol: Rglink_Ping_Test... [DEBUG] fail.",
                "[DEBUG] Load symbol: Setup_debug... [DEBUG] success.",
            }));
  clear_traces();
  EXPECT_EQ(call("Setup_debug", "{}").body, "answered by the loaded library\n");
  EXPECT_EQ(wmd_test::await_logged("[ERROR] CB failed"),
            std::vector<std::string>{"[ERROR] CB failed, Ret: 7"});
  EXPECT_EQ(call("Rglink_Ping_Test", R"({"rglink": "2"})").body, golden("help_general.txt"));
  EXPECT_TRUE(wmd_test::journal_starting("Start_rglink_ping_test").empty());
}

}  // namespace
