// The real tavro_wmd in a sandbox, and its log as others may leave it or
// find it: something other than a file at its path (a FIFO nobody reads,
// or one whose reader has stalled), and the file's mode as another user
// sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "log_cases.h"
#include "log_records.h"
#include "process.h"
#include "sandbox.h"
#include "stranger.h"
#include "wait_until.h"

namespace {

using wmd_test::log_path;
using wmd_test::logged;

sandbox::Result hyctl(const std::string& method, const std::string& body = "") {
  return sandbox::run({sandbox::binary("hyctl"), "call", "TavroWmd", method, body});
}

// Asks the bus only: reading a FIFO at the log's path would block the test.
bool answers() { return hyctl("help").status == 0; }

// A FIFO at the log's path, with no reader or with one that never reads,
// there at start or put there while the daemon serves: no call waits for
// it, nothing is written into it, standard error says so once, records
// reach the log again once a file is back, and a stop ends as always.
TEST(LogPath, AFifoThereHoldsNothing) {
  // Each call writes a record of about a pipe's whole buffer.
  const std::string body(60000, 'a');
  for (const sandbox::FifoAtLog& c : sandbox::fifos_at_log) {
    SCOPED_TRACE(c.name);
    sandbox::Sandbox box;
    common::unique_fd reader;
    if (c.at_start) reader = sandbox::put_fifo(log_path, c.reader);
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    ASSERT_TRUE(sandbox::wait_until(answers)) << daemon.err();
    if (!c.at_start) reader = sandbox::put_fifo(log_path, c.reader);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(hyctl("Del_monitor_iface", body).status, 0) << i;
    EXPECT_EQ(daemon.err(), sandbox::no_regular_file_report(log_path));
    EXPECT_FALSE(sandbox::wrote_into(reader));
    reader.reset();
    ASSERT_EQ(unlink(log_path), 0);
    ASSERT_EQ(hyctl("help").status, 0);
    EXPECT_TRUE(logged("[DEBUG] command: help"));
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_TRUE(logged("[DEBUG] ===== Tavro_WMD STOP ====="));
  }
}

// The records carry what callers send (a token, here), so the log is its
// owner's alone, whatever mode an earlier version left it with, and so is
// the file it rolls over to. What the file held stays.
TEST(LogPath, OnlyItsOwnerReadsTheLog) {
  for (const sandbox::LogLeft& c : sandbox::logs_left) {
    SCOPED_TRACE(c.name);
    sandbox::Sandbox box;
    const size_t size = c.rolls_over ? 1048577 : 16;  // rolled over once past 1 MiB
    const std::string earlier = c.mode != 0 ? std::string(size - 1, 'x') + "\n" : "";
    if (c.mode != 0) sandbox::write_file(log_path, earlier, c.mode);
    sandbox::Process daemon({sandbox::binary("tavro_wmd"), "foreground"});
    ASSERT_TRUE(sandbox::wait_until(answers)) << daemon.err();
    ASSERT_EQ(hyctl("Del_monitor_iface", R"({"ifname": "token-0123456789"})").status, 0);
    ASSERT_TRUE(logged("[DEBUG] CMD: {\"ifname\": \"token-0123456789\"}"));
    EXPECT_EQ(sandbox::file_exists(std::string(log_path) + ".1"), c.rolls_over);
    std::vector<std::string> logs = {log_path};
    if (c.rolls_over) logs.push_back(std::string(log_path) + ".1");
    for (const std::string& path : logs) {
      EXPECT_EQ(sandbox::mode_of(path), 0600u) << path;
      EXPECT_FALSE(sandbox::stranger_reads(path)) << path;
    }
    EXPECT_EQ(sandbox::read_file(logs.back()).compare(0, earlier.size(), earlier), 0);
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

}  // namespace
