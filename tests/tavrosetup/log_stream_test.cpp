// The log stream: whole lines from many threads while the stream is reopened
// and rotated, the rotation itself, and the time prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tavrosetup.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_stream.h"
#include "sandbox.h"

namespace {

const std::string daemon_log = "/var/log/network/tavro_wmd.log";

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(sandbox::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LogStream, ConcurrentLinesStayWholeThroughReopenAndRotation) {
  sandbox::Sandbox box;
  reopen_setup_logger(daemon_log);
  ASSERT_EQ(log_target, daemon_log);

  // About one and a half limits in all: exactly one rotation, so the file
  // and its ".1" together must hold every line.
  constexpr int writers = 8;
  constexpr int lines_each = 1000;
  const std::string padding(120, 'p');
  std::atomic<bool> writing{true};
  std::thread reopener([&] {
    while (writing) reopen_setup_logger(log_target);
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < lines_each; ++i) {
        setup_logger << check_file_size(log_target) << "[DEBUG] " << get_cur_time() << "writer "
                     << w << " line " << i << " " << padding << std::endl;
      }
    });
  }
  for (auto& t : threads) t.join();
  writing = false;
  reopener.join();

  ASSERT_TRUE(sandbox::file_exists(daemon_log + ".1")) << "the file never rotated";
  const std::regex line_format(
      R"(\[DEBUG\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (writer (\d+) line (\d+) p{120}|Log rotated, earlier lines are in /var/log/network/tavro_wmd\.log\.1))");
  std::set<std::pair<int, int>> seen;
  int rotation_notes = 0;
  for (const std::string& path : {daemon_log + ".1", daemon_log}) {
    for (const std::string& line : lines_of(path)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_format)) << path << ": torn line: " << line;
      if (!m[2].matched) {
        ++rotation_notes;
        continue;
      }
      EXPECT_TRUE(seen.emplace(std::stoi(m[2]), std::stoi(m[3])).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(rotation_notes, 1);
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < lines_each; ++i)
      EXPECT_TRUE(seen.count({w, i})) << "lost: writer " << w << " line " << i;
  }
}

TEST(LogStream, RotatesOnlyPastTheLimitAndKeepsOneOlderFile) {
  sandbox::Sandbox box;
  struct Case {
    off_t size;
    bool rotates;
  } cases[] = {{0, false}, {tavrosetup::log_size_limit, false}, {tavrosetup::log_size_limit + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string old_text = "older file\n";
    sandbox::write_file(daemon_log + ".1", old_text);
    const std::string content(static_cast<size_t>(c.size), 'x');
    sandbox::write_file(daemon_log, content);
    reopen_setup_logger(daemon_log);

    std::string prefix = check_file_size(daemon_log);
    setup_logger << prefix << "after the check" << std::endl;
    if (c.rotates) {
      EXPECT_EQ(prefix.rfind("[DEBUG] ", 0), 0u) << prefix;
      EXPECT_EQ(sandbox::read_file(daemon_log + ".1"), content);
      // The stream follows the rename: the next line starts the new file.
      EXPECT_EQ(sandbox::read_file(daemon_log), prefix + "after the check\n");
    } else {
      EXPECT_EQ(prefix, "");
      EXPECT_EQ(sandbox::read_file(daemon_log + ".1"), old_text);
      EXPECT_EQ(size_of(daemon_log), c.size + static_cast<off_t>(sizeof "after the check"));
    }
  }
  EXPECT_EQ(check_file_size("/var/log/network/no-such.log"), "");
}

TEST(LogStream, RotatingAnotherFileLeavesTheStreamAlone) {
  sandbox::Sandbox box;
  reopen_setup_logger(daemon_log);
  const std::string other = "/var/log/network/other.log";
  sandbox::write_file(other, std::string(static_cast<size_t>(tavrosetup::log_size_limit) + 1, 'o'));
  EXPECT_NE(check_file_size(other), "");
  EXPECT_FALSE(sandbox::file_exists(other));
  setup_logger << "still here" << std::endl;
  EXPECT_EQ(sandbox::read_file(daemon_log), "still here\n");
}

// The stream's own file, once removed, is not rotated, however large it
// grew: the path names no file any more.
TEST(LogStream, RemovedStreamFileIsNotRotated) {
  sandbox::Sandbox box;
  sandbox::write_file(daemon_log, std::string(static_cast<size_t>(tavrosetup::log_size_limit) + 1, 'x'));
  reopen_setup_logger(daemon_log);
  ASSERT_EQ(::unlink(daemon_log.c_str()), 0);
  EXPECT_EQ(check_file_size(daemon_log), "");
  EXPECT_FALSE(sandbox::file_exists(daemon_log));
  EXPECT_FALSE(sandbox::file_exists(daemon_log + ".1"));
}

TEST(LogStream, ReopenCreatesTheFileAgainAfterItWasRemoved) {
  sandbox::Sandbox box;
  reopen_setup_logger(daemon_log);
  setup_logger << "first" << std::endl;
  const ino_t first = inode_of(daemon_log);
  ASSERT_EQ(::unlink(daemon_log.c_str()), 0);
  EXPECT_FALSE(does_file_exist(log_target));

  reopen_setup_logger(log_target);
  EXPECT_TRUE(does_file_exist(daemon_log));
  EXPECT_NE(inode_of(daemon_log), first);
  // A statement without a line end is written as it is, in one piece.
  setup_logger << "Load symbol: ";
  setup_logger << "second" << std::endl;
  EXPECT_EQ(sandbox::read_file(daemon_log), "Load symbol: second\n");
  EXPECT_EQ(log_target, daemon_log);
}

TEST(LogStream, CurrentTimeIsLocalTimeWithMilliseconds) {
  const std::string text = get_cur_time();
  ASSERT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )")))
      << '"' << text << '"';
  struct tm parsed {};
  ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
  parsed.tm_isdst = -1;
  const time_t then = ::mktime(&parsed);
  EXPECT_LE(std::abs(std::difftime(::time(nullptr), then)), 2.0) << text;
}

}  // namespace
