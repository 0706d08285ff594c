// The log stream: whole lines from many threads while the stream is reopened
// and rotated, the rotation itself, and the time prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tavrosetup.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "allocations.h"
#include "files.h"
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
  sandbox::box box;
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
  sandbox::box box;
  struct test_case {
    off_t size;
    bool rotates;
  } cases[] = {{0, false}, {tavrosetup::log_size_limit, false}, {tavrosetup::log_size_limit + 1, true}};
  for (const test_case& c : cases) {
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
  sandbox::box box;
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
  sandbox::box box;
  sandbox::write_file(daemon_log, std::string(static_cast<size_t>(tavrosetup::log_size_limit) + 1, 'x'));
  reopen_setup_logger(daemon_log);
  ASSERT_EQ(::unlink(daemon_log.c_str()), 0);
  EXPECT_EQ(check_file_size(daemon_log), "");
  EXPECT_FALSE(sandbox::file_exists(daemon_log));
  EXPECT_FALSE(sandbox::file_exists(daemon_log + ".1"));
}

TEST(LogStream, ReopenCreatesTheFileAgainAfterItWasRemoved) {
  sandbox::box box;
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

// The file moved away (as rotation tools do) or removed while the stream
// writes it: the next line starts a new file at the path, the old file
// stops growing, and the new one rolls over at the limit as the first did.
TEST(LogStream, AFileMovedAwayOrRemovedIsReplacedAtTheNextLine) {
  const std::string moved = daemon_log + ".moved";
  for (const bool move : {true, false}) {
    SCOPED_TRACE(move ? "moved away" : "removed");
    sandbox::box box;
    reopen_setup_logger(daemon_log);
    setup_logger << check_file_size(log_target) << "one" << std::endl;
    const ino_t first = inode_of(daemon_log);
    if (move) {
      ASSERT_EQ(::rename(daemon_log.c_str(), moved.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(daemon_log.c_str()), 0);
    }
    setup_logger << check_file_size(log_target) << "two" << std::endl;
    EXPECT_NE(inode_of(daemon_log), first);
    EXPECT_TRUE(sandbox::read_file(daemon_log) == "two\n") << size_of(daemon_log) << " bytes";
    if (move) {
      EXPECT_TRUE(sandbox::read_file(moved) == "one\n") << size_of(moved) << " bytes";
    }
    EXPECT_EQ(log_target, daemon_log);

    // Past the limit the new file rolls over to ".1" and goes on at the path.
    const std::string line(1000, 'r');
    for (int i = 0; i < 1200; ++i)
      setup_logger << check_file_size(log_target) << line << std::endl;
    EXPECT_TRUE(sandbox::file_exists(daemon_log + ".1"));
    EXPECT_LE(size_of(daemon_log), tavrosetup::log_size_limit);
    EXPECT_LE(size_of(daemon_log + ".1"), tavrosetup::log_size_limit + 1001);
    if (move) {
      EXPECT_TRUE(sandbox::read_file(moved) == "one\n") << size_of(moved) << " bytes";
    }
  }
}

// The text of a cut line: its kept message and the count it ends in, or
// nullopt when it does not end in the note.
std::optional<std::pair<std::string, size_t>> cut_line(const std::string& line) {
  const std::string tail = " bytes left out]";
  const size_t open = line.rfind(" [");
  if (open == std::string::npos || line.size() < tail.size() ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  const std::string count = line.substr(open + 2, line.size() - tail.size() - open - 2);
  if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::make_pair(line.substr(0, open), static_cast<size_t>(std::stoul(count)));
}

// A line is cut at 64 KiB, its line feed included, and says how much was
// left out; a line that fits is written as it came, line feed or not. No
// more than the bound is held for a line, however much is streamed into it.
TEST(LogStream, ALongLineIsCutAndSaysHowMuch) {
  static const std::string message(4 << 20, 'm');
  struct {
    const char* name;
    size_t size;
    std::vector<size_t> pieces;  // streamed in pieces of these sizes, over and over
    bool line_feed;
    bool cut;
  } const cases[] = {
      {"one byte below the bound", 65534, {65534}, true, false},
      {"at the bound", 65535, {1000, 7}, true, false},
      {"one byte over", 65536, {65536}, true, true},
      {"a megabyte in one piece", 1 << 20, {1 << 20}, true, true},
      {"four megabytes in small pieces", 4 << 20, {1, 4095, 60000}, true, true},
      {"no line feed, over the bound", 70000, {70000}, false, true},
      {"no line feed, within it", 100, {100}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::box box;
    reopen_setup_logger(daemon_log);
    allocations::reset();
    {
      log_line line = setup_logger << "";
      for (size_t done = 0, i = 0; done < c.size; ++i) {
        const size_t n = std::min(c.pieces[i % c.pieces.size()], c.size - done);
        line << std::string_view(message.data(), n);
        done += n;
      }
      if (c.line_feed) line << std::endl;
    }
    EXPECT_LE(allocations::largest(), 65536u + 4096u);
    const std::string text = sandbox::read_file(daemon_log);
    if (!c.cut) {
      EXPECT_TRUE(text == message.substr(0, c.size) + (c.line_feed ? "\n" : ""))
          << text.size() << " bytes";
      continue;
    }
    EXPECT_LE(text.size(), 65536u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto cut = cut_line(text.substr(0, text.size() - 1));
    ASSERT_TRUE(cut) << text.substr(text.size() - 80);
    EXPECT_TRUE(cut->first == message.substr(0, cut->first.size()));
    EXPECT_EQ(cut->first.size() + cut->second, c.size);
  }
}

// Many threads writing long lines at once: every line whole, each cut to the
// bound with its own count, the file rolling over between them.
TEST(LogStream, LongLinesOfManyThreadsAtOnce) {
  sandbox::box box;
  reopen_setup_logger(daemon_log);
  constexpr int writers = 8;
  constexpr int lines_each = 6;
  const std::string body(1 << 20, 'b');
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < lines_each; ++i) {
        setup_logger << check_file_size(log_target) << "writer " << w << " line " << i << " "
                     << body << std::endl;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::pair<int, int>> seen;
  for (const std::string& path : {daemon_log + ".1", daemon_log}) {
    for (const std::string& line : lines_of(path)) {
      if (line.rfind("[DEBUG] ", 0) == 0) continue;  // the rotation's own line
      EXPECT_LE(line.size() + 1, 65536u);
      const auto cut = cut_line(line);
      ASSERT_TRUE(cut) << path << ": " << line.substr(0, 40) << "..."
                       << line.substr(line.size() - 40);
      int w = -1, i = -1;
      ASSERT_EQ(std::sscanf(cut->first.c_str(), "writer %d line %d ", &w, &i), 2);
      const std::string head = "writer " + std::to_string(w) + " line " + std::to_string(i) + " ";
      EXPECT_EQ(cut->first.find_first_not_of('b', head.size()), std::string::npos);
      EXPECT_EQ(cut->first.size() + cut->second, head.size() + body.size());
      EXPECT_TRUE(seen.emplace(w, i).second) << "twice: writer " << w << " line " << i;
    }
  }
  // Older files were rotated away: the last two hold several lines each.
  EXPECT_GE(seen.size(), 8u);
  // Writers that checked before it passed the limit add their line each.
  EXPECT_LE(size_of(daemon_log), tavrosetup::log_size_limit + writers * 65536);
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
