// ferryd's log files as others may leave them or find them: something other
// than a file at a log's path (a FIFO nobody reads, or one whose reader has
// stalled), and the files' modes as another user sees them.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ferryd_fixture.h"
#include "files.h"
#include "log_cases.h"
#include "stranger.h"
#include "wait_until.h"

namespace {

using namespace ferryd_test;

// The records of a request have all been written.
bool logged_exit(const std::string& path) {
  return sandbox::wait_until([&] {
    const auto all = records(path);
    return !all.empty() && all.back().message == "Exit 0";
  });
}

// A FIFO at the log's path, with no reader or with one that never reads,
// there at start or put there while the daemon serves: no call waits for
// it, nothing is written into it, standard error says so once, records
// reach the log again once a file is back, and a stop ends as always.
TEST(LogPath, AFifoThereHoldsNothing) {
  // Each call writes a record of about a pipe's whole buffer.
  const std::string body = "\"" + std::string(60000, 'a') + "\"";
  for (const sandbox::FifoAtLog& c : sandbox::fifos_at_log) {
    SCOPED_TRACE(c.name);
    Box box;
    common::unique_fd reader;
    if (c.at_start) reader = sandbox::put_fifo(default_log, c.reader);
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving()) << daemon.err();
    if (!c.at_start) {
      ASSERT_EQ(call("say_ok", "{}").out, "ok\n");
      ASSERT_TRUE(logged_exit(default_log));
      reader = sandbox::put_fifo(default_log, c.reader);
    }
    for (int i = 0; i < 8; ++i) {
      const auto reply = call("m", body);
      ASSERT_EQ(reply.status, 0) << i << ": " << reply.err;
      ASSERT_EQ(reply.out, netstrings({script_path, "m", body})) << i;
    }
    EXPECT_EQ(daemon.err(), sandbox::no_regular_file_report(default_log));
    EXPECT_FALSE(sandbox::wrote_into(reader));
    reader.reset();
    ASSERT_EQ(unlink(default_log.c_str()), 0);
    ASSERT_EQ(call("say_ok", "{}").out, "ok\n");
    EXPECT_TRUE(logged_exit(default_log));
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

// The records carry what callers send (a key, here), so each log file is
// its owner's alone, whatever mode an earlier version left it with, and so
// is the file it rolls over to. What a file held stays.
TEST(LogPath, OnlyTheirOwnerReadsTheLogs) {
  for (const sandbox::LogLeft& c : sandbox::logs_left) {
    SCOPED_TRACE(c.name);
    Box box;
    // Rolled over before a record would take it past 1 MiB.
    const size_t size = c.rolls_over ? 1048576 - 100 : 16;
    const std::string earlier = c.mode != 0 ? std::string(size - 1, 'x') + "\n" : "";
    if (c.mode != 0) {
      for (const std::string& path : {default_log, other_log})
        sandbox::write_file(path, earlier, c.mode);
    }
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving()) << daemon.err();
    ASSERT_EQ(call("ipsec.set", R"({"psk": "0123456789"})").status, 0);
    ASSERT_TRUE(logged_exit(default_log));
    EXPECT_EQ(sandbox::file_exists(default_log + ".1"), c.rolls_over);
    std::vector<std::string> logs = {default_log, other_log};
    if (c.rolls_over) logs.push_back(default_log + ".1");
    for (const std::string& path : logs) {
      EXPECT_EQ(sandbox::mode_of(path), 0600u) << path;
      EXPECT_FALSE(sandbox::stranger_reads(path)) << path;
    }
    for (const std::string& path : {logs.back(), other_log})
      EXPECT_EQ(sandbox::read_file(path).compare(0, earlier.size(), earlier), 0) << path;
    daemon.kill(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
  }
}

}  // namespace
