// The loggers "default" and "other". A process is set up once, so each case
// runs in a fresh child: this binary started again with "--child CASE".
#include <gtest/gtest.h>
#include <ridorazov.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iostream>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocations.h"
#include "files.h"
#include "process.h"
#include "sandbox.h"

namespace {

const std::string default_log = "/var/log/network/ferryd.log";
const std::string other_log = "/var/log/network/ferryd_other.log";

// ---- the children ----

// Returns its own signature as the compiler spells it, which the records
// carry; a null logger writes nothing.
std::string write_records(const char* logger, const std::string& text) {
  if (logger != nullptr) {
    CLOG(INFO, logger) << text << " info";
    CLOG(DEBUG, logger) << text << " debug";
    CLOG(TRACE, logger) << text << " trace";
    CLOG(ERROR, logger) << text << " error";
  }
  return __PRETTY_FUNCTION__;
}

int records_around_setup() {
  write_records("default", "before");
  write_records("other", "before");
  INITIALIZE_LOG("FERRYD");
  write_records("default", "after");
  write_records("other", "after");
  INITIALIZE_LOG("ANOTHER");  // changes nothing
  CLOG(INFO, "default") << SEPARATE_LINE;
  return 0;
}

int setup_from_many_threads() {
  std::atomic<bool> started{false}, done{false};
  std::vector<std::thread> background;
  // These log from before the first set-up to well after it (a bounded
  // number of records, so the files stay below their rollover size).
  for (int b = 0; b < 2; ++b) {
    background.emplace_back([b, &started, &done] {
      for (int i = 0; !done && (i < 3000 || !started); ++i)
        CLOG(INFO, b == 0 ? "default" : "other") << "background " << i;
    });
  }
  std::vector<std::thread> requests;
  for (int t = 0; t < 8; ++t) {
    requests.emplace_back([t, &started] {
      started = true;
      for (int i = 0; i < 200; ++i) {
        INITIALIZE_LOG("FERRYD");
        CLOG(DEBUG, i % 2 == 0 ? "default" : "other") << "request " << t << " record " << i;
      }
    });
  }
  for (auto& r : requests) r.join();
  done = true;
  for (auto& b : background) b.join();
  return 0;
}

int children_inherit_no_log_file() {
  INITIALIZE_LOG("FERRYD");
  CLOG(INFO, "default") << "open";
  CLOG(INFO, "other") << "open";
  std::cout << exec("ls -l /proc/$$/fd");
  return 0;
}

int long_record() {
  INITIALIZE_LOG("FERRYD");
  CLOG(INFO, "default") << std::string(200000, 'm');
  CLOG(INFO, "default") << "after";
  return 0;
}

int numbered_records(int count) {
  INITIALIZE_LOG("FERRYD");
  for (int i = 0; i < count; ++i)
    CLOG(INFO, "default") << "record " << i << " " << std::string(1000, 'r');
  return 0;
}

int moved_and_removed() {
  INITIALIZE_LOG("FERRYD");
  CLOG(INFO, "default") << "one";
  if (::rename(default_log.c_str(), (default_log + ".moved").c_str()) != 0) return 101;
  CLOG(INFO, "default") << "two";
  if (::unlink(default_log.c_str()) != 0) return 102;
  CLOG(INFO, "default") << "three";
  return 0;
}

// The set-up with the n-th allocation from its start failing (0: none);
// then another thread tries every lock a writer takes. Prints on standard
// error (records before a set-up go to standard output) "held" when one of
// them is still taken, else "thrown" when an allocation failed, else how
// many allocations the set-up made.
int failed_setup(std::size_t n) {
  el::Logger* const loggers[] = {el::Loggers::getLogger("default"),
                                 el::Loggers::getLogger("other")};
  allocations::reset();
  allocations::fail_at(n);
  bool thrown = false;
  try {
    INITIALIZE_LOG("FERRYD");
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  allocations::fail_at(0);
  const std::size_t made = allocations::count();
  bool held = false;
  std::thread other([&] {
    const auto free_now = [](auto& lock) {
      if (!lock.try_lock()) return false;
      lock.unlock();
      return true;
    };
    for (el::Logger* logger : loggers) held = held || !free_now(logger->lock());
    held = held || !free_now(ELPP->lock());
  });
  other.join();
  std::cerr << (held ? "held" : thrown ? "thrown" : std::to_string(made));
  return 0;
}

int run_child(const std::string& name) {
  if (name.rfind("failed-setup-", 0) == 0) return failed_setup(std::stoul(name.substr(13)));
  if (name == "before-and-after") return records_around_setup();
  if (name == "many-threads") return setup_from_many_threads();
  if (name == "descriptors") return children_inherit_no_log_file();
  if (name == "long-record") return long_record();
  if (name == "numbered") return numbered_records(2500);
  if (name == "moved-and-removed") return moved_and_removed();
  return 100;
}

// ---- the tests ----

std::string self_path() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

sandbox::run_result child(const std::string& name) { return sandbox::run({self_path(), "--child", name}); }

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(sandbox::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// time, level, logger id, file:line, function signature: message
std::regex record(const std::string& level, const std::string& logger, const std::string& func,
                  const std::string& message) {
  return std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )" + level + R"( \[)" + logger +
                    R"(\] tests/ridorazov/logging_test\.cpp:\d+ )" + func + ": " + message);
}

TEST(Logging, FirstSetUpWritesEachLoggerToItsFile) {
  sandbox::box box;
  auto result = child("before-and-after");
  ASSERT_EQ(result.status, 0) << result.err;

  const std::string func = escaped(write_records(nullptr, ""));
  for (const auto& [path, logger] : {std::pair{default_log, "default"}, {other_log, "other"}}) {
    SCOPED_TRACE(path);
    auto lines = lines_of(path);
    ASSERT_GE(lines.size(), 4u);
    const char* levels[][2] = {{"INFO", "info"}, {"DEBUG", "debug"}, {"TRACE", "trace"}, {"ERROR", "error"}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], record(levels[i][0], logger, func, std::string("after ") + levels[i][1])))
          << lines[i];
    }
    EXPECT_EQ(sandbox::read_file(path).find("before"), std::string::npos)
        << "a record from before the set-up reached the file";
  }
  // The later call with another name changed nothing.
  auto lines = lines_of(default_log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find(std::string(": ") + SEPARATE_LINE), std::string::npos) << lines[4];
  EXPECT_FALSE(sandbox::file_exists("/var/log/network/another.log"));
  // Records from before went to Easylogging++'s default set-up, not lost in a crash.
  EXPECT_NE(result.out.find("before info"), std::string::npos) << result.out;
}

TEST(Logging, SetUpFromManyThreadsWhileOthersLog) {
  sandbox::box box;
  auto result = child("many-threads");
  ASSERT_EQ(result.status, 0) << result.err;

  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|DEBUG) \[(default|other)\] \S+:\d+ [^:]+(::[^:]+)*: (background \d+|request (\d+) record (\d+)))");
  std::set<std::pair<int, int>> seen;
  for (const auto& [path, logger] : {std::pair{default_log, "default"}, {other_log, "other"}}) {
    for (const std::string& text : lines_of(path)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << path << ": " << text;
      EXPECT_EQ(m[2], logger) << text;
      if (m[5].matched) {
        int t = std::stoi(m[5]), i = std::stoi(m[6]);
        EXPECT_EQ(i % 2 == 0 ? "default" : "other", std::string(logger)) << text;
        EXPECT_TRUE(seen.emplace(t, i).second) << "twice: " << text;
      }
    }
  }
  // Every record written after its thread's set-up call is in its file.
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.count({t, i})) << "lost request " << t << " record " << i;
  }
}

TEST(Logging, ChildrenDoNotInheritTheLogFiles) {
  sandbox::box box;
  auto result = child("descriptors");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_NE(result.out.find("pipe:"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("/var/log/network"), std::string::npos) << result.out;
}

// An allocation that fails in the set-up (bad_alloc, on a device short of
// memory) leaves no lock held that writers take: about fifty failure points
// spread over all of the set-up's allocations.
TEST(Logging, ASetUpThatRunsOutOfMemoryLeavesNoLockHeld) {
  sandbox::box box;
  const auto whole = child("failed-setup-0");
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::size_t made = std::stoul(whole.err);
  ASSERT_GT(made, 0u);
  for (std::size_t n = 1; n <= made; n += std::max<std::size_t>(1, made / 50)) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(made));
    const auto failed = child("failed-setup-" + std::to_string(n));
    ASSERT_EQ(failed.status, 0) << failed.err;
    ASSERT_EQ(failed.err, "thrown");
  }
}

TEST(Logging, ALongRecordIsCutAndSaysHowMuch) {
  sandbox::box box;
  auto result = child("long-record");
  ASSERT_EQ(result.status, 0) << result.err;
  auto lines = lines_of(default_log);
  ASSERT_EQ(lines.size(), 2u);
  const std::string& cut = lines[0];
  EXPECT_LE(cut.size() + 1, 65536u);  // its line feed included
  const size_t start = cut.find(": m") + 2;
  const std::regex ending(R"( \[(\d+) bytes left out\]$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cut, m, ending)) << cut.substr(cut.size() - 80);
  const size_t kept = static_cast<size_t>(m.position(0)) - start;
  EXPECT_EQ(cut.substr(start, kept), std::string(kept, 'm'));
  EXPECT_EQ(kept + std::stoul(m[1]), 200000u);
  EXPECT_NE(lines[1].find(": after"), std::string::npos) << lines[1];
}

TEST(Logging, RollsOverToOneOlderFile) {
  sandbox::box box;
  sandbox::write_file(default_log, std::string(1048576 - 51, 'x') + "\n");
  auto result = child("numbered");  // about 2.5 MB of records
  ASSERT_EQ(result.status, 0) << result.err;
  // The newest records are in the two files, in order, with no gap between
  // them, and neither file passes its bound.
  const std::regex record_line(": record (\\d+) r{1000}$");
  std::vector<int> numbers;
  for (const std::string& path : {default_log + ".1", default_log}) {
    SCOPED_TRACE(path);
    EXPECT_LE(sandbox::read_file(path).size(), 1048576u);
    for (const std::string& line : lines_of(path)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, record_line)) << line.substr(0, 100);
      numbers.push_back(std::stoi(m[1]));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), 2499);
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
  EXPECT_GT(numbers.size(), 1500u) << "more than one file's worth was lost";
}

TEST(Logging, AFileMovedAwayOrRemovedIsReplacedAtTheNextRecord) {
  sandbox::box box;
  auto result = child("moved-and-removed");
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string moved = sandbox::read_file(default_log + ".moved");
  EXPECT_NE(moved.find(": one\n"), std::string::npos) << moved;
  EXPECT_EQ(moved.find(": two"), std::string::npos) << moved;
  auto lines = lines_of(default_log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": three"), std::string::npos) << lines[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return run_child(argv[2]);
  sandbox::enter();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
