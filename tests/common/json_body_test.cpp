// The bound on a body's JSON tree, in-process: which bodies the reader gets
// and what their trees really take, measured with the process's own
// operator new; large trees one at a time; and the verdicts of an outside
// JSON parsing suite, which the bound must leave as the reader gives them.
#include "json_body.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocations.h"
#include "bodies.h"

namespace {

using common::body_verdict;
constexpr std::size_t mib = 1048576;

enum class outcome { json, not_json, over_bound, raises };

outcome parsed(const std::string& body) {
  common::body_tree tree;
  try {
    switch (common::parse_raising(body, tree)) {
      case body_verdict::json:
        return outcome::json;
      case body_verdict::not_json:
        return outcome::not_json;
      case body_verdict::over_bound:
        return outcome::over_bound;
    }
  } catch (const std::exception&) {
  }
  return outcome::raises;
}

std::string repeated(const std::string& piece, std::size_t length) {
  std::string out;
  while (out.size() + piece.size() <= length) out += piece;
  return out;
}

TEST(JsonBody, WhichBodiesTheReaderGets) {
  const std::string brackets = repeated("[", mib - 2);
  const struct {
    const char* name;
    std::string body;
    outcome expected;
  } cases[] = {
      {"a small object", R"({"ifname": "eth1", "bandwidth": 100})", outcome::json},
      {"no JSON", "abc", outcome::not_json},
      // Past the bound by far on x86-64 and 32-bit ARM alike (where a node
      // takes 64 bytes, not 96), or within it on both.
      {"1 MiB of arrays nested 997 deep", testkit::nested_arrays(mib), outcome::over_bound},
      {"1 MiB of [[],[],...]", testkit::empty_arrays(mib), outcome::over_bound},
      {"1 MiB of [0,0,...]", testkit::zeros(mib), outcome::over_bound},
      {"1 MiB of one string", testkit::long_string(mib), outcome::json},
      {"131071 bytes of [[],[],...]", testkit::empty_arrays(131071), outcome::json},
      {"131071 bytes of [0,0,...]", testkit::zeros(131071), outcome::json},
      {"131071 bytes of keys", testkit::many_keys(131071), outcome::json},
      // Brackets the reader never takes for arrays: in a string, after an
      // escaped quote, in comments, after the first value.
      {"brackets in a string", "\"" + brackets + "\"", outcome::json},
      {"brackets after an escaped quote", "\"\\\"" + repeated("[", mib - 4) + "\"", outcome::json},
      {"brackets in a block comment", "/*" + repeated("[", mib - 6) + "*/[]", outcome::json},
      {"brackets in a line comment", "[//" + repeated("[", mib - 6) + "\n0]", outcome::json},
      {"brackets after the first value", "[] " + repeated("[", mib - 3), outcome::json},
      // The reader raises past 1000 levels before it builds more.
      {"1 MiB of arrays nested 1001 deep", repeated("[", mib), outcome::raises},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.body), c.expected);
  }
}

// Each shape at lengths up to the longest ferryd checks, and bodies of
// every kind of piece: the most the reader's allocations took at once while
// it built the tree, as the allocator handed them out, is within the
// estimate.
TEST(JsonBody, TheEstimateCoversWhatTheReaderAllocates) {
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const testkit::body_shape& shape : testkit::body_shapes) {
    for (std::size_t length : {64u, 4096u, 65536u, 131071u})
      bodies.emplace_back(shape.name + (" of " + std::to_string(length)), shape.make(length));
  }
  bodies.emplace_back("mixed", R"({"a": [1, 2.5e3, "x\"y", {"b": null, "c": [true, false]}],)"
                               R"( "long": ")" + std::string(50000, 'z') + R"("} /* end */)");
  bodies.emplace_back("a number read as a double", "[" + std::string(60000, '1') + ".5]");
  bodies.emplace_back("objects in an array",
                      "[" + repeated(R"({"a":{"b":[]},"c":"d"},)", 60000) + "{}]");
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    const std::size_t estimate = common::tree_estimate(body);
    const long long before = allocations::in_use();
    allocations::reset();
    Json::Value value;
    Json::Reader().parse(body.data(), body.data() + body.size(), value, false);
    EXPECT_LE(allocations::peak_in_use() - before, static_cast<long long>(estimate));
  }
}

// Threads that each hold a large tree a while: never two at once.
TEST(JsonBody, LargeTreesAreBuiltOneAtATime) {
  const std::string body = testkit::zeros(65536);
  ASSERT_GT(common::tree_estimate(body), common::small_tree);
  std::atomic<int> alive{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        common::body_tree tree;
        ASSERT_EQ(common::parse_raising(body, tree), body_verdict::json);
        const int now = ++alive;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --alive;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
}

// While a large tree is held, a small body is still parsed at once.
TEST(JsonBody, SmallTreesDoNotWaitForALargeOne) {
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false, done = false;
  std::thread large([&] {
    common::body_tree tree;
    ASSERT_EQ(common::parse_raising(testkit::zeros(65536), tree), body_verdict::json);
    std::unique_lock<std::mutex> hold(lock);
    holding = true;
    changed.notify_all();
    changed.wait(hold, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return holding; });
  }
  common::body_tree small;
  EXPECT_EQ(common::parse_raising(R"({"ifname": "eth1"})", small), body_verdict::json);
  {
    std::lock_guard<std::mutex> hold(lock);
    done = true;
  }
  changed.notify_all();
  large.join();
}

std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(folder + "/" + entry->d_name);
  closedir(dir);
  return names;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file of the suite (tools/json-test-suite puts it in place): the
// check says "JSON" exactly when the reader alone does.
TEST(JsonTestSuite, VerdictsAreTheReadersOwn) {
  std::vector<std::string> files;
  for (const char* part : {"parsing", "transform"}) {
    const std::vector<std::string> found = files_in(std::string(JSON_TEST_SUITE_DIR) + "/" + part);
    ASSERT_FALSE(found.empty()) << "no files in " << JSON_TEST_SUITE_DIR << "/" << part
                                << ": run tools/json-test-suite";
    files.insert(files.end(), found.begin(), found.end());
  }
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::string text = contents(path);
    bool alone = false;
    try {
      Json::Value value;
      alone = Json::Reader().parse(text, value, false);
    } catch (const std::exception&) {
    }
    common::body_tree tree;
    EXPECT_EQ(common::parse_body(text, tree) == body_verdict::json, alone);
  }
}

}  // namespace
