// Requests to "ferryd", end to end: the bus client, the real daemon, a real
// interpreter running the management script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bodies.h"
#include "ferryd_fixture.h"
#include "files.h"
#include "memory.h"
#include "wait_until.h"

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
  std::vector<log_record> request_records(const std::string& path = default_log) {
    std::vector<log_record> all;
    sandbox::wait_until([&] {
      all = records(path);
      return !all.empty() && all.back().message.rfind("Exit ", 0) == 0;
    });
    size_t first = all.size();
    while (first > 0 && all[first - 1].level != "INFO") --first;
    if (first > 0) --first;
    return std::vector<log_record>(all.begin() + static_cast<long>(first), all.end());
  }

  ferryd_box box_;
  std::optional<sandbox::child_process> daemon_;
};

struct argument_case {
  const char* name;
  std::string method, body, text;  // text: what the script must receive
};

TEST_F(Bridge, MethodAndBodyReachTheScriptByteForByte) {
  const argument_case cases[] = {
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
  EXPECT_EQ(script_calls(), (std::vector<call_outcome>{{"ipsec.reset_config", "{}"}}));
}

TEST_F(Bridge, DeepBodiesAreRefusedAndTheDaemonStays) {
  std::string objects;
  for (int i = 0; i < 1001; ++i) objects += "{\"a\":";
  struct {
    const char* name;
    std::string body;
    bool is_json;
  } const cases[] = {
      {"1001 arrays opened", std::string(1001, '['), false},
      {"1001 arrays opened and closed", std::string(1001, '[') + std::string(1001, ']'), false},
      {"1001 objects opened", objects, false},
      {"999 arrays opened and closed", std::string(999, '[') + std::string(999, ']'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call("m", c.body);
    ASSERT_EQ(reply.status, 0) << reply.err;
    if (c.is_json) {
      EXPECT_EQ(reply.out, netstrings({script_path, "m", c.body}));
    } else {
      EXPECT_EQ(reply.out, "Json parse failed.");
      EXPECT_EQ(request_records().back().message, "Exit -1032");
    }
  }
  EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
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
  // The record keeps the first 4 KiB and counts the rest.
  EXPECT_TRUE(has_record(request_records(), "ERROR",
                         "script stderr: " + std::string(4096, 'e') + " [" +
                             std::to_string(size - 4096) + " more bytes]"));
}

TEST_F(Bridge, StandardErrorLeftOpenDoesNotHoldTheReply) {
  // The script ends at once, leaving a helper that holds its standard error
  // for 60 s: the reply comes when the script has ended.
  sandbox::child_process client({sandbox::binary("hyctl"), "call", "ferryd", "helper", "{}"});
  const auto status = client.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status) << "the reply waited for the helper";
  EXPECT_EQ(*status, 0) << client.err();
  EXPECT_EQ(client.out(), "spawned");
  EXPECT_TRUE(has_record(request_records(), "ERROR", "script stderr: before helper"));
}

// Helpers a script leaves running with its standard streams (a background
// job, a daemon it launches) hold neither the reply nor the worker: a reply
// comes once its script has ended and the output has been quiet for a
// moment, or, while a helper talks on, after the drain's bound (1 s). Four
// such requests at once take every worker, and the next caller is served
// all the same. No helper keeps a stream of the daemon's.
TEST(BridgeHelpers, HelpersLeftRunningHoldNoReply) {
  struct {
    const char* kind;
    bool quiet;  // the reply is what the script printed, nothing more
  } const cases[] = {{"group", true}, {"session", true}, {"chatty", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ferryd_box box;
    auto daemon = start_ferryd();
    ASSERT_TRUE(wait_serving()) << daemon.err();
    std::vector<sandbox::child_process> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back(std::vector<std::string>{
          sandbox::binary("hyctl"), "call", "ferryd", "leave",
          std::string(R"({"helper": ")") + c.kind + R"("})"});
    ASSERT_TRUE(sandbox::wait_until([] { return helpers().size() == 4; }));
    EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
    for (auto& client : clients) {
      // The helpers run for 600 s.
      const auto status = client.wait(std::chrono::seconds(20));
      ASSERT_TRUE(status) << "the reply waited for the helper";
      EXPECT_EQ(*status, 0) << client.err();
      if (c.quiet) {
        EXPECT_EQ(client.out(), "spawned\n");
      } else {
        EXPECT_EQ(client.out().rfind("spawned\n", 0), 0u) << client.out();
      }
    }
    std::set<std::pair<dev_t, ino_t>> streams;
    for (const char* fd : {"0", "1", "2"}) {
      struct stat st {};
      ASSERT_EQ(stat(("/proc/" + std::to_string(daemon.pid()) + "/fd/" + fd).c_str(), &st), 0);
      streams.insert({st.st_dev, st.st_ino});
    }
    for (const pid_t helper : helpers()) {
      for (const auto& file : sandbox::open_files(helper))
        EXPECT_EQ(streams.count(file), 0u) << "helper " << helper << " holds a stream of ferryd's";
    }
  }
}

TEST_F(Bridge, OutputPastTheReplyBoundGivesAnEmptyReplyAndAnErrorRecord) {
  ASSERT_EQ(call("say_ok", "{}").out, "ok\n");  // the loggers are set up
  const size_t bound = 16777216;
  const size_t sizes[] = {bound, bound + 1, 300000000};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const long rss_before = testkit::resident_kib(daemon_->pid());
    testkit::reset_peak_resident(daemon_->pid());
    auto reply = call("print", std::to_string(size));
    ASSERT_EQ(reply.status, 0) << reply.err;
    if (size <= bound) {
      EXPECT_EQ(reply.out.size(), size);
      EXPECT_TRUE(reply.out == std::string(size, 'o'));
      // The output went into the reply as it came: it was never held twice.
      if (!sanitized) {
        EXPECT_LT(testkit::peak_resident_kib(daemon_->pid()) - rss_before, 24576) << rss_before;
      }
      continue;
    }
    EXPECT_EQ(reply.out, "");
    EXPECT_TRUE(has_record(request_records(), "ERROR",
                           "script output of " + std::to_string(size) +
                               " bytes is over the reply bound of 16777216 bytes: the reply is "
                               "empty"));
    // The output past the bound was read and dropped, never held.
    if (!sanitized) {
      EXPECT_LT(testkit::resident_kib(daemon_->pid()) - rss_before, 4096) << rss_before;
    }
  }
  EXPECT_EQ(call("say_ok", "{}").out, "ok\n");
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
    // By its path in the repository, the same from any checkout.
    EXPECT_EQ(request[i].file.rfind("bridge_daemon/", 0), 0u) << request[i].file;
  }
}

// A request's own text (its method, its body, comments in the body
// included) never writes a line of the caller's making into the log: line
// feeds, carriage returns and other control bytes are escaped in the
// records, a tab or a blank stays, and the script still gets every byte.
TEST_F(Bridge, RequestTextCannotForgeARecord) {
  const std::string forged = "2026-01-02 03:04:05,678 ERROR [default] x.cpp:1 void f(): forged";
  struct {
    const char* name;
    std::string method, body;
    std::vector<std::string> messages;  // of the request's records after "Enter"
  } const cases[] = {
      {"line feed in the method", "m\n" + forged, "{}",
       {"method: m\\n" + forged, "cmd: python " + script_path + " m\\n" + forged + " {}",
        "Exit 0"}},
      {"line feeds in a comment of the body", "m", "{\"a\": 1 /* x\n" + forged + "\r\n*/}",
       {"method: m",
        "cmd: python " + script_path + " m {\"a\": 1 /* x\\n" + forged + "\\r\\n*/}",
        "Exit 0"}},
      {"other control bytes", "m\x01\x7f", "[\"\x1b[2J\"]",
       {"method: m\\x01\\x7f", "cmd: python " + script_path + " m\\x01\\x7f [\"\\x1b[2J\"]",
        "Exit 0"}},
      {"tabs and blanks stay", "m\t n", "{\t\"a\" :\t1}",
       {"method: m\t n", "cmd: python " + script_path + " m\t n {\t\"a\" :\t1}", "Exit 0"}},
      {"no JSON", "m\r\n" + forged, "{",
       {"method: m\\r\\n" + forged, "Exit -1032"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.method, c.body);
    ASSERT_EQ(reply.status, 0) << reply.err;
    if (c.messages.back() == "Exit 0") {
      EXPECT_EQ(reply.out, netstrings({script_path, c.method, c.body}));
    }
    auto request = request_records();
    ASSERT_GE(request.size(), 2u);
    std::vector<std::string> messages;
    for (size_t i = 2; i < request.size(); ++i) messages.push_back(request[i].message);
    EXPECT_EQ(messages, c.messages);
  }
  // Every record of the log is one of the daemon's own.
  for (const log_record& record : records(default_log)) {
    EXPECT_TRUE(record.function == handler_signature || record.function == watcher_signature)
        << record.function << ": " << record.message;
  }
}

TEST_F(Bridge, ScriptStandardErrorIsLogged) {
  auto reply = call("stderr", "{}");
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, "out");
  EXPECT_TRUE(has_record(request_records(), "ERROR", "script stderr: oops\\nsecond line"));
}

// What a script writes on standard error is the caller's text when the
// script echoes its arguments there: escaped as request text is, it writes
// no line of the caller's making into the log; a tab or a blank stays.
TEST_F(Bridge, ScriptStandardErrorCannotForgeARecord) {
  const std::string forged = "2026-01-01 00:00:00,000 ERROR [default] forged record: tunnel DOWN";
  // The script adds a line feed, which the record leaves out.
  const std::string long_text = "[1 /* \n" + std::string(5000, 'e') + " */]";
  struct {
    const char* name;
    std::string body;     // the script writes it on standard error
    std::string message;  // of the request's Error record
  } const cases[] = {
      {"line feeds", "[1 /* x\n" + forged + "\n*/]",
       "script stderr: [1 /* x\\n" + forged + "\\n*/]"},
      {"a carriage return", "[1 /* \r" + forged + " */]",
       "script stderr: [1 /* \\r" + forged + " */]"},
      {"other control bytes", "[\"\x1b[2J\x7f\"]", "script stderr: [\"\\x1b[2J\\x7f\"]"},
      {"tabs and blanks stay", "[\t1, 2 ]", "script stderr: [\t1, 2 ]"},
      {"beyond what is kept", long_text,
       "script stderr: [1 /* \\n" + std::string(4096 - 7, 'e') + " [" +
           std::to_string(long_text.size() + 1 - 4096) + " more bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call("warn", c.body);
    ASSERT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, "warned");
    const auto request = request_records();
    ASSERT_GE(request.size(), 2u);
    EXPECT_TRUE(has_record(request, "ERROR", c.message)) << request[request.size() - 2].message;
  }
  // No line of the log is the caller's.
  std::istringstream log(sandbox::read_file(default_log));
  for (std::string line; std::getline(log, line);)
    EXPECT_NE(line.rfind("2026-01-01 ", 0), 0u) << line;
}

TEST_F(Bridge, ConcurrentRequestsEachGetTheirOwnReply) {
  std::vector<std::thread> clients;
  std::vector<sandbox::run_result> replies(8);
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

// A text longer than one argument can carry (Linux takes one argument of up
// to 131072 bytes, its NUL included) is refused before its JSON check: the
// empty reply of a script that cannot be started, and a record that says
// why; the script is never started.
TEST_F(Bridge, TextLongerThanAnArgumentGetsAnEmptyReply) {
  const std::string longest = "\"" + std::string(131069, 'a') + "\"";
  struct {
    const char* name;
    std::string body;
    size_t text_length;
    bool passes;
  } const cases[] = {
      {"the longest text", longest, 131071, true},
      {"the longest text and its line ends", longest + "\r\n", 131071, true},
      {"one byte more", "\"" + std::string(131070, 'a') + "\"", 131072, false},
      {"one byte more, and no JSON", "[" + std::string(131071, 'a'), 131072, false},
      {"1 MiB of arrays nested 997 deep", testkit::nested_arrays(1 << 20),
       testkit::nested_arrays(1 << 20).size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls = script_calls().size();
    auto reply = call("m", c.body);
    ASSERT_EQ(reply.status, 0) << reply.err;
    const std::vector<log_record> request = request_records();
    EXPECT_EQ(has_record(request, "ERROR",
                         "request text of " + std::to_string(c.text_length) +
                             " bytes is longer than one argument can carry (131071 bytes): the "
                             "script is not run"),
              !c.passes);
    EXPECT_EQ(request.back().message, "Exit 0");
    EXPECT_EQ(reply.out, c.passes ? netstrings({script_path, "m", longest}) : "");
    EXPECT_EQ(script_calls().size(), calls + (c.passes ? 1 : 0));
  }
}

// Bodies of the costliest shapes at the longest text a script can get: the
// one whose JSON tree could pass the bound is refused before the reader
// runs, as a body that is not JSON, with a record that says why; the others
// reach the script. Only on a 64-bit target: with 32-bit words a node takes
// 64 bytes, not 96, and no text short enough for one argument reaches the
// bound.
TEST_F(Bridge, BodiesWhoseTreeWouldPassTheBoundAreNotJson) {
  for (const testkit::body_shape& shape : testkit::body_shapes) {
    SCOPED_TRACE(shape.name);
    const std::string body = shape.make(131071);
    const bool refused = shape.make == testkit::nested_arrays && sizeof(void*) == 8;
    auto reply = call("m", body);
    ASSERT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, refused ? "Json parse failed." : netstrings({script_path, "m", body}));
    const std::vector<log_record> request = request_records();
    EXPECT_EQ(request.back().message, refused ? "Exit -1032" : "Exit 0");
    bool bound_record = false;
    for (const log_record& record : request) {
      const std::string start = "body of " + std::to_string(body.size()) +
                                " bytes not parsed: its JSON tree could take ";
      const std::string end = " bytes, over the bound of 8388608 bytes";
      if (record.level != "ERROR" || record.message.rfind(start, 0) != 0 ||
          record.message.size() < start.size() + end.size() ||
          record.message.compare(record.message.size() - end.size(), end.size(), end) != 0)
        continue;
      const std::string estimate = record.message.substr(
          start.size(), record.message.size() - start.size() - end.size());
      EXPECT_GT(std::stoull(estimate), 8388608u) << record.message;
      bound_record = true;
    }
    EXPECT_EQ(bound_record, refused);
  }
}

// The logger is chosen by NALOG being set at all, whatever its value.
class BridgeLogger : public testing::TestWithParam<std::optional<std::string>> {};

TEST_P(BridgeLogger, RecordsGoToTheChosenLogger) {
  ferryd_box box;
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

// A small file system on the log folder, unmounted when the test is done.
class small_log_folder {
 public:
  small_log_folder() {
    if (mount("ferryd-test-log", "/var/log/network", "tmpfs", 0, "size=256k,mode=0755") != 0)
      throw std::runtime_error(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
  }
  ~small_log_folder() { umount2("/var/log/network", MNT_DETACH); }
  // Writes a file until the file system is full.
  void fill() {
    const int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string chunk(4096, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
  }
  void free() { unlink(filler_.c_str()); }

 private:
  const std::string filler_ = "/var/log/network/filler";
};

TEST(BridgeLog, RecordsReachTheLogAgainOnceTheDiskHasRoom) {
  ferryd_box box;
  small_log_folder folder;
  auto daemon = start_ferryd();
  ASSERT_TRUE(wait_serving()) << daemon.err();
  ASSERT_EQ(call("say_ok", "{}").out, "ok\n");
  ASSERT_TRUE(
      sandbox::wait_until([] { return has_record(records(default_log), "DEBUG", "Exit 0"); }));

  folder.fill();
  // A record longer than what is left of the last page, and then some.
  const std::string body = "\"" + std::string(20000, 'a') + "\"";
  EXPECT_EQ(call("m", body).out, netstrings({script_path, "m", body}));
  EXPECT_EQ(call("m", "[2]").out, netstrings({script_path, "m", "[2]"}));
  folder.free();

  EXPECT_EQ(call("m", "[3]").out, netstrings({script_path, "m", "[3]"}));
  std::vector<log_record> all;
  ASSERT_TRUE(sandbox::wait_until([&] {
    all = records(default_log);
    return has_record(all, "DEBUG", "cmd: python " + script_path + " m [3]") &&
           all.back().message == "Exit 0";
  })) << sandbox::read_file(default_log);
  EXPECT_FALSE(has_record(all, "DEBUG", "cmd: python " + script_path + " m [2]"))
      << "the disk was not full";
}

TEST(BridgeLog, RollsOverBeforeItPassesOneMebibyte) {
  ferryd_box box;
  // An earlier run left the log 100 bytes short of its bound.
  const std::string earlier = std::string(1048576 - 101, 'x') + "\n";
  sandbox::write_file(default_log, earlier);
  auto daemon = start_ferryd();
  ASSERT_TRUE(wait_serving()) << daemon.err();
  ASSERT_EQ(call("say_ok", "{}").out, "ok\n");
  ASSERT_TRUE(sandbox::wait_until([] {
    auto all = records(default_log);
    return !all.empty() && all.back().message == "Exit 0";
  })) << sandbox::read_file(default_log);
  EXPECT_TRUE(sandbox::read_file(default_log + ".1") == earlier);
  const auto all = records(default_log);
  ASSERT_EQ(all.size(), 5u) << sandbox::read_file(default_log);
  EXPECT_EQ(all.front().message, std::string(60, '-'));
}

TEST(BridgeWithoutInterpreter, ReplyIsEmptyAndTheReasonLogged) {
  if (!spawn_failures_reach_the_daemon()) GTEST_SKIP() << "exec failures are lost under qemu-user";
  ferryd_box box;
  // Only `python` is looked up: without it on the search path the daemon
  // cannot start the script at all.
  ASSERT_EQ(unlink("/usr/bin/python"), 0);
  auto daemon = start_ferryd();
  ASSERT_TRUE(wait_serving()) << daemon.err();
  auto reply = call("ipsec.status", "{}");
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, "");
  std::vector<log_record> all;
  ASSERT_TRUE(sandbox::wait_until([&] {
    all = records(default_log);
    return !all.empty() && all.back().message == "Exit 0";
  }));
  EXPECT_TRUE(has_record(all, "ERROR",
                         "cannot start python " + script_path + ": No such file or directory"))
      << sandbox::read_file(default_log);
}

}  // namespace
