// Clients that send garbage, too much, too little or too late, or leave at
// the wrong moment: each is turned away without a handler call, and the
// service keeps serving everyone else.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "example_service.h"
#include "halyard_client.h"
#include "wait_until.h"

namespace {

constexpr std::uint32_t request_magic = 0x48595131;
constexpr std::uint32_t refused = 1;

void expect_still_serving(const std::string& service) {
  std::string reply, error;
  EXPECT_EQ(hy_call(service, "echo", "ping", &reply, &error, 30000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "ping");
}

using BusBadInput = example::fixture;

TEST_F(BusBadInput, MalformedOrOversizedFrameIsRefusedWithAReason) {
  example::running_service service("strict");
  struct row {
    const char* label;
    std::string bytes;
    const char* reason;
  };
  const std::vector<row> rows = {
      {"bad magic", example::frame(0x12345678, 4, 0, "echo"), "bad magic"},
      {"empty method name", example::frame(request_magic, 0, 2, "{}"), "1 to 255"},
      {"method name of 256 bytes", example::frame(request_magic, 256, 0, std::string(256, 'm')),
       "1 to 255"},
      {"body over 1 MiB", example::frame(request_magic, 4, 1048577, "echo"), "1048576"},
      {"NUL in the method name", example::request(std::string("ec\0ho", 5), "x"), "NUL"},
  };
  for (const auto& r : rows) {
    const int calls_before = example::handler_calls;
    example::raw_reply reply = example::exchange_raw("strict", r.bytes);
    EXPECT_TRUE(reply.framed) << r.label << ": " << reply.received << " bytes";
    EXPECT_EQ(reply.status, refused) << r.label;
    EXPECT_NE(reply.text.find(r.reason), std::string::npos) << r.label << ": " << reply.text;
    EXPECT_EQ(reply.text.find('\n'), std::string::npos) << r.label;
    EXPECT_EQ(example::handler_calls, calls_before) << r.label;
    expect_still_serving("strict");
  }
  // The same limits, as hy_call reports them.
  std::string error;
  EXPECT_EQ(hy_call("strict", std::string(256, 'm'), "", nullptr, &error, 20000), HY_CALL_REFUSED);
  EXPECT_NE(error.find("1 to 255"), std::string::npos) << error;
  EXPECT_EQ(hy_call("strict", "echo", std::string(1048577, 'b'), nullptr, &error, 20000),
            HY_CALL_REFUSED);
  EXPECT_NE(error.find("1048576"), std::string::npos) << error;
}

TEST_F(BusBadInput, ClientLeavingMidRequestCallsNoHandler) {
  example::running_service service("leavers");
  const std::string whole = example::request("echo", std::string(100000, 'b'));
  const std::vector<std::string> partial = {
      "",                          // connects and leaves
      whole.substr(0, 5),          // part of the header
      whole.substr(0, 14),         // header and part of the method
      whole.substr(0, 50000),      // part of the body
  };
  const int calls_before = example::handler_calls;
  for (const auto& bytes : partial) {
    int fd = example::connect_raw("leavers");
    ASSERT_GE(fd, 0);
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    close(fd);
  }
  expect_still_serving("leavers");
  EXPECT_EQ(example::handler_calls, calls_before + 1);  // the check's own echo
}

TEST_F(BusBadInput, SilentClientsAreCutOffAtTheDeadlineWithoutHoldingAWorker) {
  // One worker: a silent client must not take it.
  example::running_service service("patient", 1, 1);
  int silent = example::connect_raw("patient");
  ASSERT_GE(silent, 0);
  const std::string half = example::request("echo", "abc").substr(0, 7);
  send(silent, half.data(), half.size(), MSG_NOSIGNAL);
  expect_still_serving("patient");

  // A crowd of silent clients: the bus reads them all at once, and a real
  // one is served meanwhile.
  std::vector<int> crowd;
  for (int i = 0; i < 80; ++i) crowd.push_back(example::connect_raw("patient"));
  expect_still_serving("patient");

  example::raw_reply reply = example::read_reply(silent);
  EXPECT_TRUE(reply.framed);
  EXPECT_EQ(reply.status, refused);
  EXPECT_NE(reply.text.find("in time"), std::string::npos) << reply.text;
  close(silent);
  for (int fd : crowd) close(fd);
}

TEST_F(BusBadInput, ClientLeavingBeforeTheReplyCostsOnlyThatReply) {
  // The test process keeps SIGPIPE's default action: a write without
  // MSG_NOSIGNAL to a gone client would end it here.
  example::running_service service("deserted", 2, 1);
  const int failures_before = example::reply_failures;
  int fd = example::connect_raw("deserted");
  ASSERT_GE(fd, 0);
  const std::string held = example::request("hold", "");
  send(fd, held.data(), held.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(sandbox::wait_until([] { return example::held_now() == 1; }));
  close(fd);
  const int finished_before = example::handlers_finished;
  // The 16 MiB reply cannot fit in the socket buffers: the bus is mid-reply
  // when the client leaves (hy_reply has handed the rest to the event loop,
  // or is still sending, and then fails).
  int big = example::connect_raw("deserted");
  ASSERT_GE(big, 0);
  const std::string request = example::request("big", "");
  send(big, request.data(), request.size(), MSG_NOSIGNAL);
  char some[1000];
  ASSERT_GT(recv(big, some, sizeof some, 0), 0);
  close(big);
  example::release_held();
  ASSERT_TRUE(sandbox::wait_until([&] { return example::handlers_finished == finished_before + 2; }));
  EXPECT_GE(example::reply_failures, failures_before + 1);  // the held one's client had gone
  expect_still_serving("deserted");
}



}  // namespace
