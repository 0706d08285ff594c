/*
 * Tests reach the in-process service as a bus client does: envelope() sends through call() and
 * hands the body to parse_json(). Effects behind a reply are read from two shared traces, the log
 * file and the double's journal, which SetUp() empties once the service has started. pooled()
 * bypasses the bus and reads the pool itself.
 */
#include "wmd_harness.h"

#include <halyard_client.h>
#include <json/reader.h>
#include <signal.h>
#include <unistd.h>

#include <tavrosetup_double.h>

#include "wait_until.h"
#include "wmd.h"
#include "wmd_service.h"

namespace wmd_test {

service_reply call(const std::string& method, const std::string& body) {
  service_reply reply{0, {}};
  std::string error;
  reply.status = hy_call("TavroWmd", method, body, &reply.body, &error, 20000);
  return reply;
}

Json::Value parse_json(const std::string& text) {
  Json::Reader reader;
  Json::Value value;
  // A failed parse is recorded but does not end the test, which goes on with the value returned
  // here.
  EXPECT_TRUE(reader.parse(text, value, false)) << "not JSON: " << text;
  return value;
}

Json::Value envelope(const std::string& method, const std::string& body) {
  service_reply reply = call(method, body);
  EXPECT_EQ(reply.status, 0) << method << " " << body;
  return parse_json(reply.body);
}

std::vector<std::string> await_logged(const std::string& prefix, std::size_t count) {
  // The wait's result is dropped: after a timeout the caller gets the lines found so far, perhaps
  // fewer than count.
  sandbox::wait_until([&] { return logged_starting(prefix).size() >= count; });
  return logged_starting(prefix);
}

std::vector<std::string> journal_starting(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& l : tavrosetup_double::journal()) {
    // A line shorter than the prefix never matches; an empty prefix matches every line.
    if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l);
  }
  return found;
}

void Service::SetUp() {
  box_ = std::make_unique<sandbox::box>();
  // A fresh /var/log each test: the service points the stream at this
  // sandbox's file.
  ASSERT_EQ(wmd_service::start(), "");
  clear_traces();
}

void Service::TearDown() {
  // What requests still in flight at the stop added goes with the service.
  stop();
  // The sandbox goes last because the service logs into it until stopped.
  box_.reset();
}

void Service::stop() { wmd_service::stop(); }

void Service::finish() { wmd_service::finish(); }

void Service::clear_traces() {
  tavrosetup_double::clear_journal();
  if (truncate(log_path, 0) != 0) ADD_FAILURE() << "cannot empty the log";
}

void Service::add(const std::string& ifname, const std::string& gateway,
                  unsigned long long bandwidth) {
  Json::Value request;
  request["ifname"] = ifname;
  request["gateway"] = gateway;
  request["bandwidth"] = static_cast<Json::UInt64>(bandwidth);
  Json::Value reply = envelope("Add_monitor_iface", request.toStyledString());
  // A failure here leaves only add(); the calling test runs on.
  ASSERT_EQ(reply["error"], 0) << reply.toStyledString();
}

std::vector<std::string> Service::pooled() {
  std::lock_guard<std::mutex> hold(wm_lck);
  std::vector<std::string> names;
  for (WmObj* obj : wm_obj_pool) names.push_back(obj->get_dev());
  return names;
}

}  // namespace wmd_test
