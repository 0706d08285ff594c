// An example service in the test process, and raw-socket helpers to talk to
// it the way a broken or hostile client would.
//
// The handler's methods:
//   echo    the body back, read and written the way the daemons do
//   first3  writes the body, then shrinks the reply to 3 bytes
//   empty   replies with nothing written
//   silent  frees the request without replying
//   cut     writes a reply header that promises more than follows
//   trickle sends a 40-byte reply one byte every 100 ms, past any short limit
//   big     a reply of exactly the 16 MiB bound (a further byte must be refused)
//   sized   a reply of as many bytes as the body says, in decimal
//   gate    waits until `gate_size` handlers are inside at once
//   hold    waits until release_held(), then replies "held" (with a body: that
//           many bytes instead, in decimal)
//   spawn   the listing of `ls -l /proc/self/fd` run as a child of the handler
#ifndef TESTS_HALYARD_EXAMPLE_SERVICE_H
#define TESTS_HALYARD_EXAMPLE_SERVICE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "halyard.h"
#include "sanitizers.h"

namespace example {

extern std::atomic<int> handler_calls;
extern std::atomic<int> handlers_finished;  // past close(fd)
extern std::atomic<int> reply_failures;  // hy_reply() returned -1
extern std::atomic<int> gate_size;

// Serves `name` on its own thread from construction to destruction, with
// the handler above unless another is given.
class running_service {
 public:
  explicit running_service(const std::string& name, int workers = 4, int queue = 1,
                           hy_handler handler = nullptr);
  ~running_service();
  running_service(const running_service&) = delete;
  running_service& operator=(const running_service&) = delete;

  hy_service* handle() const { return service_; }
  // hy_stop(), then waits for hy_start() to return; its result.
  int stop();
  // Whether hy_start() has returned (the service ended by itself).
  bool ended() const { return start_result_ != -2; }

 private:
  hy_service* service_ = nullptr;
  pthread_t serving_{};
  bool serving_started_ = false;
  std::atomic<int> start_result_{-2};
};

// Handlers of "hold" inside right now; lets them all reply.
int held_now();
void release_held();
// Re-arms "hold" for the next test.
void reset();

// Each test starts with "hold" re-armed and leaves no handler held.
class fixture : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { release_held(); }
};

std::string frame(std::uint32_t magic, std::uint32_t method_length, std::uint32_t body_length,
                  const std::string& rest);
std::string request(const std::string& method, const std::string& body);

// A connected raw socket to `service`, or -1.
int connect_raw(const std::string& service);

struct raw_reply {
  std::size_t received = 0;  // bytes up to the end of the connection
  bool framed = false;       // a whole header arrived
  std::uint32_t status = 0;
  std::string text;
};
// Reads what the bus sends on `fd` until the connection ends (at most 20 s).
raw_reply read_reply(int fd);
// Sends `bytes` on a new connection, ends its sending side and reads the answer.
raw_reply exchange_raw(const std::string& service, const std::string& bytes);

// Descriptor number -> what it refers to, for the calling process.
std::map<int, std::string> open_descriptors();
// Same, for the lines of `ls -l /proc/self/fd`.
std::map<int, std::string> parse_listing(const std::string& listing);

std::string bus_dir();

}  // namespace example

#endif
