// Requests to "ferryd", end to end: the bus client, the real daemon, a real
// interpreter running the management script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "ferryd_fixture.h"

namespace {

using namespace ferryd_test;

bool spawn_failures_reach_the_daemon() {
#ifdef __GLIBC__
  // qemu-user runs glibc's vfork-style spawn as a plain fork: a failed exec is never reported.
  return std::getenv("ROUTER_TEST_EMULATOR") == nullptr;
#else
  return true;
#endif
}

// A running foreground daemon in a fresh sandbox.
class Bridge : public testing::Test {
 protected:
  void start(std::vector<std::string> env = {}) {
    daemon_.emplace(start_ferryd(std::move(env)));
    ASSERT_TRUE(wait_serving()) << daemon_->out() << daemon_->err();
  }
  void SetUp() override { start(); }

  // The records of the last request, once its closing "Exit" record is written.
  std::vector<Record> request_records(const std::string& path = default_log) {
    std::vector<Record> all;
    sandbox::wait_until([&] {
      all = records(path);
      return !all.empty() && all.back().message.rfind("Exit ", 0) == 0;
    });
    size_t first = all.size();
    while (first > 0 && all[first - 1].level != "INFO") --first;
    if (first > 0) --first;
    return std::vector<Record>(all.begin() + static_cast<long>(first), all.end());
  }

  Box box_;
  std::optional<sandbox::Process> daemon_;
};

struct ArgumentCase {
  const char* name;
  std::string method, body, text;  // text: what the script must receive
};

TEST_F(Bridge, MethodAndBodyReachTheScriptByteForByte) {
  const ArgumentCase cases[] = {
      {"plain", "ipsec.status", "{}", "{}"},
      {"shell characters", "a b;c$HOME'\"\\`x`",
       R"({"k": "it's \"q\" $(id); \\ & | > *"})", R"({"k": "it's \"q\" $(id); \\ & | > *"})"},
      {"trailing CR LF stripped", "m", "{\"a\": 1}\r\n", "{\"a\": 1}"},
      {"every trailing line end stripped", "m", "[1]\n\r\n\r", "[1]"},
      {"inner line feeds stay", "m", "{\n\"a\": 1\n}\n", "{\n\"a\": 1\n}"},
      {"other blanks stay", "m", " {} \t\r\n", " {} \t"},
      {"text after a NUL dropped", "m", std::string("{\"a\": 1}\0garbage", 16), "{\"a\": 1}"},
      {"any JSON root", "m", "\"text\"", "\"text\""},
      {"comments allowed", "m", "// note\n{} /* end */", "// note\n{} /* end */"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.method, c.body);
    ASSERT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, netstrings({script_path, c.method, c.text}));
  }
}

TEST_F(Bridge, EmptyBodyRunsTheScriptWithEmptyText) {
  auto reply = call("ipsec.status", std::nullopt);
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, netstrings({script_path, "ipsec.status", ""}));
}

TEST_F(Bridge, InvalidJsonIsRefusedWithoutRunningTheScript) {
  const std::string bodies[] = {"{", "{\"a\":}", "garbage", "\r\n",
                                std::string("\0{}", 3)};  // empty text before the NUL
  for (const auto& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body));
    auto reply = call("m", body);
    ASSERT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, "Json parse failed.");
    auto request = request_records();
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(request.back().message, "Exit -1032");
    for (const auto& record : request) EXPECT_NE(record.message.rfind("cmd: ", 0), 0u);
  }
  // Only the start-up call ever reached the script.
  EXPECT_EQ(script_calls(), (std::vector<Call>{{"ipsec.reset_config", "{}"}}));
}

TEST_F(Bridge, ReplyIsExactlyTheScriptsStandardOutput) {
  struct {
    const char* method;
    std::string reply;
  } const cases[] = {
      {"say_ok", "ok\n"},  // the line feed included
      {"silent", ""},
      {"exit3", "bye"},    // the exit status is not looked at
      {"fds", "0 1 2"},    // nothing of the daemon's but the standard streams
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto reply = call(c.method, "{}");
    ASSERT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, c.reply);
  }
}

TEST_F(Bridge, LargeOutputOnBothStreamsIsReadWhole) {
  // Far beyond a pipe's buffer on both streams, standard error first: reading
  // one stream to its end before the other would stall both processes.
  const size_t size = 1 << 20;
  auto reply = call("flood", std::to_string(size));
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, std::string(size, 'o'));
  bool logged = false;
  for (const auto& record : request_records())
    if (record.level == "ERROR" && record.message == "script stderr: " + std::string(size, 'e'))
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(Bridge, RequestRecordsInOrder) {
  auto reply = call("ipsec.status", "{\"x\": 1}\n");
  ASSERT_EQ(reply.status, 0) << reply.err;
  const std::string cmd = "cmd: python " + script_path + " ipsec.status {\"x\": 1}";
  auto request = request_records();
  ASSERT_EQ(request.size(), 5u);
  const std::pair<const char*, std::string> expected[] = {
      {"INFO", std::string(60, '-')}, {"DEBUG", "Enter"}, {"DEBUG", "method: ipsec.status"},
      {"DEBUG", cmd},                 {"DEBUG", "Exit 0"},
  };
  for (size_t i = 0; i < request.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(request[i].level, expected[i].first);
    EXPECT_EQ(request[i].message, expected[i].second);
    EXPECT_EQ(request[i].logger, "default");
    EXPECT_EQ(request[i].function, handler_signature);
  }
}

TEST_F(Bridge, ScriptStandardErrorIsLogged) {
  auto reply = call("stderr", "{}");
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, "out");
  auto request = request_records();
  bool logged = false;
  for (const auto& record : request)
    if (record.level == "ERROR" && record.message == "script stderr: oops\nsecond line")
      logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(Bridge, ConcurrentRequestsEachGetTheirOwnReply) {
  std::vector<std::thread> clients;
  std::vector<sandbox::Result> replies(8);
  for (size_t i = 0; i < replies.size(); ++i)
    clients.emplace_back([&replies, i] {
      replies[i] = call("m" + std::to_string(i), "[" + std::to_string(i) + "]");
    });
  for (auto& client : clients) client.join();
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, 0) << replies[i].err;
    EXPECT_EQ(replies[i].out,
              netstrings({script_path, "m" + std::to_string(i), "[" + std::to_string(i) + "]"}));
  }
}

TEST_F(Bridge, ArgumentBeyondTheKernelLimitGivesAnEmptyReply) {
  if (!spawn_failures_reach_the_daemon()) GTEST_SKIP() << "exec failures are lost under qemu-user";
  // Linux takes one argument of up to 131072 bytes, its NUL included.
  struct {
    size_t length;
    bool passes;
  } const cases[] = {{131071, true}, {131072, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string body = "\"" + std::string(c.length - 2, 'a') + "\"";
    auto reply = call("m", body);
    ASSERT_EQ(reply.status, 0) << reply.err;
    auto request = request_records();
    bool refused = false;
    for (const auto& record : request)
      if (record.level == "ERROR" &&
          record.message == "cannot start python " + script_path + ": Argument list too long")
        refused = true;
    EXPECT_EQ(refused, !c.passes);
    EXPECT_EQ(reply.out, c.passes ? netstrings({script_path, "m", body}) : "");
  }
}

// The logger is chosen by NALOG being set at all, whatever its value.
class BridgeLogger : public testing::TestWithParam<std::optional<std::string>> {};

TEST_P(BridgeLogger, RecordsGoToTheChosenLogger) {
  Box box;
  std::vector<std::string> env;
  if (GetParam()) env.push_back("NALOG=" + *GetParam());
  auto daemon = start_ferryd(env);
  ASSERT_TRUE(wait_serving()) << daemon.err();
  ASSERT_EQ(call("ipsec.status", "{}").status, 0);
  const bool other = GetParam().has_value();
  const std::string& chosen = other ? other_log : default_log;
  const std::string& unused = other ? default_log : other_log;
  ASSERT_TRUE(sandbox::wait_until([&] {
    auto all = records(chosen);
    return all.size() == 5 && all.back().message == "Exit 0";
  })) << sandbox::read_file(chosen);
  for (const auto& record : records(chosen)) EXPECT_EQ(record.logger, other ? "other" : "default");
  EXPECT_TRUE(records(unused).empty()) << sandbox::read_file(unused);
}

INSTANTIATE_TEST_SUITE_P(Nalog, BridgeLogger,
                         testing::Values(std::nullopt, std::optional<std::string>(""),
                                         std::optional<std::string>("1")));

TEST(BridgeWithoutInterpreter, ReplyIsEmptyAndTheReasonLogged) {
  if (!spawn_failures_reach_the_daemon()) GTEST_SKIP() << "exec failures are lost under qemu-user";
  Box box;
  // Only `python` is looked up: without it on the search path the daemon
  // cannot start the script at all.
  ASSERT_EQ(unlink("/usr/bin/python"), 0);
  auto daemon = start_ferryd();
  ASSERT_TRUE(wait_serving()) << daemon.err();
  auto reply = call("ipsec.status", "{}");
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, "");
  std::vector<Record> all;
  ASSERT_TRUE(sandbox::wait_until([&] {
    all = records(default_log);
    return !all.empty() && all.back().message == "Exit 0";
  }));
  bool logged = false;
  for (const auto& record : all)
    if (record.level == "ERROR" &&
        record.message == "cannot start python " + script_path + ": No such file or directory")
      logged = true;
  EXPECT_TRUE(logged) << sandbox::read_file(default_log);
}

}  // namespace
