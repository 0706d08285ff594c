// What a client gets back: the reply byte for byte, the clear errors when a
// handler sends none or a broken one, and many clients served at once.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "example_service.h"
#include "halyard_client.h"

namespace {

std::string all_byte_values() {
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

using BusReply = example::fixture;

TEST_F(BusReply, BytesComeBackExactly) {
  example::running_service service("replies");
  struct row {
    const char* label;
    std::string method, body, reply;
  };
  const std::string large = random_bytes(1048576, 7);  // the largest body the bus takes
  const std::vector<row> rows = {
      {"no body", "echo", "", ""},
      {"text", "echo", "{\"a\": 1}", "{\"a\": 1}"},
      {"binary with NULs", "echo", all_byte_values(), all_byte_values()},
      {"body of 1 MiB", "echo", large, large},
      {"nothing written", "empty", "ignored", ""},
      {"reply shrunk by hy_io_realloc", "first3", "abcdef", "abc"},
  };
  for (const auto& r : rows) {
    std::string reply = "stale", error;
    EXPECT_EQ(hy_call("replies", r.method, r.body, &reply, &error, 20000), HY_CALL_OK)
        << r.label << ": " << error;
    EXPECT_TRUE(reply == r.reply) << r.label << ": " << reply.size() << " bytes back";
  }
}

TEST_F(BusReply, ReplyOfTheFullBoundArrivesAndNoMore) {
  example::running_service service("bounded");
  std::string reply, error;
  ASSERT_EQ(hy_call("bounded", "big", "", &reply, &error, 20000), HY_CALL_OK) << error;
  EXPECT_EQ(reply.size(), 16777216u);
  EXPECT_EQ(reply.find_first_not_of('x'), std::string::npos);
}

TEST_F(BusReply, BrokenOrMissingReplyIsAClearErrorAndServiceGoesOn) {
  example::running_service service("broken");
  struct row {
    const char* method;
    int status;
    const char* says;
  };
  const row rows[] = {
      {"silent", HY_CALL_NO_REPLY, "no reply"},
      {"cut", HY_CALL_CUT_SHORT, "cut short"},
  };
  for (const auto& r : rows) {
    std::string reply, error;
    EXPECT_EQ(hy_call("broken", r.method, "x", &reply, &error, 20000), r.status) << r.method;
    EXPECT_NE(error.find(r.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(hy_call("broken", "echo", "still here", &reply, &error, 20000), HY_CALL_OK);
    EXPECT_EQ(reply, "still here");
  }
}

TEST_F(BusReply, SlowHandlerRunsIntoTheCallersTimeLimit) {
  example::running_service service("slow");
  std::string reply, error;
  EXPECT_EQ(hy_call("slow", "hold", "", &reply, &error, 300), HY_CALL_TIMED_OUT);
  EXPECT_NE(error.find("in time"), std::string::npos) << error;
  example::release_held();
  EXPECT_EQ(hy_call("slow", "echo", "next", &reply, &error, 20000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "next");
}

TEST_F(BusReply, TricklingReplyRunsIntoTheCallersTimeLimit) {
  // Every read gets a byte long before the limit: only a limit set again to
  // what is left before each read ends the call in time.
  example::running_service service("trickling");
  std::string reply, error;
  EXPECT_EQ(hy_call("trickling", "trickle", "", &reply, &error, 500), HY_CALL_TIMED_OUT)
      << error << " / " << reply.size() << " bytes";
  EXPECT_EQ(hy_call("trickling", "echo", "next", &reply, &error, 20000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "next");
}

TEST_F(BusReply, ManyClientsAtOnceEachGetTheirOwnReply) {
  example::running_service service("crowd");
  // Under ThreadSanitizer fewer and smaller requests: the same concurrency,
  // without minutes spent in its allocator.
  constexpr int clients = 32, calls = testkit::thread_sanitizer ? 10 : 40;
  constexpr int largest = testkit::thread_sanitizer ? 20000 : 200000;
  std::vector<std::string> failures(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([c, &failures] {
      for (int i = 0; i < calls && failures[c].empty(); ++i) {
        // Sizes vary so that some requests arrive in several pieces.
        const std::string body = "client " + std::to_string(c) + " call " + std::to_string(i) +
                                 random_bytes(static_cast<std::size_t>((c * 7919 + i * 104729) % largest),
                                              static_cast<unsigned>(c * 1000 + i));
        std::string reply, error;
        int status = hy_call("crowd", "echo", body, &reply, &error, 30000);
        if (status != HY_CALL_OK) failures[c] = error;
        else if (reply != body) failures[c] = "got another reply";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int c = 0; c < clients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
}

TEST_F(BusReply, HandlersRunConcurrentlyOnTheWorkers) {
  // Each "gate" handler waits until four are inside: only four workers
  // running at once let them all answer "together".
  example::running_service service("gates", 4, 1);
  std::vector<std::string> replies(4);
  std::vector<std::thread> threads;
  for (auto& reply : replies) {
    threads.emplace_back([&reply] {
      std::string error;
      if (hy_call("gates", "gate", "", &reply, &error, 30000) != HY_CALL_OK) reply = error;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& reply : replies) EXPECT_EQ(reply, "together");
}

}  // namespace
