// In-process harness: the daemon's own dispatch, pool and commands serve
// "TavroWmd" on the real bus from a thread of the test, in a fresh sandbox,
// with the WAN link library's test double behind them.
#ifndef TESTS_MONITOR_WMD_HARNESS_H
#define TESTS_MONITOR_WMD_HARNESS_H

#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "log_records.h"
#include "sandbox.h"

namespace wmd_test {

struct service_reply {
  int status;        // hy_call's result
  std::string body;  // the reply's bytes when status is 0
};

service_reply call(const std::string& method, const std::string& body = "");
// The reply parsed; fails the test when there was none or it is no JSON.
Json::Value envelope(const std::string& method, const std::string& body = "");
Json::Value parse_json(const std::string& text);

// Waits (with a deadline) until `count` lines start with `prefix`: records a
// handler writes after its reply has gone out.
std::vector<std::string> await_logged(const std::string& prefix, std::size_t count = 1);

// The double's journal lines that start with `prefix` (e.g. "destroy\t").
std::vector<std::string> journal_starting(const std::string& prefix);

class Service : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs the daemon's stop callback as the bus would, and frees the service.
  void stop();
  // Waits for the service to end (after the stop callback ran) and frees it;
  // once it returns no handler is running.
  void finish();
  // Forgets the log and the journal written so far.
  void clear_traces();
  // Adds an interface through the command and expects success.
  void add(const std::string& ifname, const std::string& gateway = "192.0.2.1",
           unsigned long long bandwidth = 1000);
  // The device names of the pool, in pool order, as Show_monitor_iface lists them.
  std::vector<std::string> pooled();

 private:
  std::unique_ptr<sandbox::box> box_;
};

}  // namespace wmd_test

#endif
