// hy_signal: callbacks run in ordinary thread context whichever thread the
// signal hits, take mutexes and stop the service; a signal before hy_start
// is kept for it, and delivery goes on after hy_free.
//
// This program has its own process because the first test must run before
// any hy_start() has started the dispatcher; keep it first.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <mutex>
#include <thread>

#include "example_service.h"
#include "halyard_client.h"
#include "wait_until.h"

namespace {

// What the daemons' stop callbacks do: take a lock, stop the service.
std::mutex callback_lock;
hy_service* service_to_stop = nullptr;  // guarded by callback_lock
std::atomic<int> callbacks_run{0};
std::atomic<int> callbacks_waiting{0};
std::atomic<pthread_t> callback_thread;

void stop_callback(int signo) {
  EXPECT_EQ(signo, SIGUSR1);
  ++callbacks_waiting;
  std::lock_guard<std::mutex> hold(callback_lock);
  callback_thread = pthread_self();
  if (service_to_stop != nullptr) hy_stop(service_to_stop);
  ++callbacks_run;
}

void set_service(hy_service* service) {
  std::lock_guard<std::mutex> hold(callback_lock);
  service_to_stop = service;
}

void nothing(const char*, hy_io* io, int fd) {
  hy_io_free(io);
  close(fd);
}

// hy_start on a thread of its own, so a test can wait for it with a deadline.
std::future<int> serve(hy_service* service) {
  return std::async(std::launch::async, [service] { return hy_start(service); });
}

TEST(BusSignals, SignalBeforeStartIsKeptAndStopsTheServiceOnceStarted) {
  ASSERT_EQ(hy_signal(SIGUSR1, stop_callback), 0);
  hy_service* service = hy_create("early-signal", 4, 1, nothing);
  ASSERT_NE(service, nullptr);
  set_service(service);
  const int before = callbacks_run;
  ASSERT_EQ(raise(SIGUSR1), 0);
  auto started = serve(service);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(started.get(), 0);
  EXPECT_EQ(callbacks_run, before + 1);
  set_service(nullptr);
  hy_free(service);
}

TEST(BusSignals, CallbackRunsOnTheDispatcherWhicheverThreadIsHit) {
  ASSERT_EQ(hy_signal(SIGUSR1, stop_callback), 0);
  // Started before hy_signal, as a thread of another library would be; it
  // takes the signal itself (pthread_kill) while blocked in poll().
  int park[2];
  ASSERT_EQ(pipe2(park, O_CLOEXEC), 0);
  std::thread bystander([&park] {
    pollfd wait_for_end{park[0], POLLIN, 0};
    while (poll(&wait_for_end, 1, -1) <= 0) {
    }
  });
  struct row {
    const char* label;
    void (*send)(pthread_t bystander);
  };
  const row rows[] = {
      {"raised on a thread of ours", [](pthread_t) {
         std::thread([] { raise(SIGUSR1); }).join();
       }},
      {"sent to a thread started earlier", [](pthread_t t) { pthread_kill(t, SIGUSR1); }},
      {"sent to the process", [](pthread_t) { kill(getpid(), SIGUSR1); }},
  };
  for (const auto& r : rows) {
    hy_service* service = hy_create("signalled", 4, 1, nothing);
    ASSERT_NE(service, nullptr);
    set_service(service);
    auto started = serve(service);
    std::string error;
    ASSERT_TRUE(sandbox::wait_until([&] {
      return hy_call("signalled", "x", "", nullptr, &error, 1000) == HY_CALL_NO_REPLY;
    })) << error;
    r.send(bystander.native_handle());
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready) << r.label;
    EXPECT_EQ(started.get(), 0) << r.label;
    // Ordinary context: the callback ran on neither the serving thread nor
    // the one the signal hit.
    EXPECT_FALSE(pthread_equal(callback_thread.load(), bystander.native_handle())) << r.label;
    EXPECT_FALSE(pthread_equal(callback_thread.load(), pthread_self())) << r.label;
    set_service(nullptr);
    hy_free(service);
  }
  close(park[1]);
  bystander.join();
  close(park[0]);
}

TEST(BusSignals, FreeNeverWaitsForACallbackBlockedOnTheCallersMutex) {
  ASSERT_EQ(hy_signal(SIGUSR1, stop_callback), 0);
  hy_service* service = hy_create("free-under-lock", 4, 1, nothing);
  ASSERT_NE(service, nullptr);
  set_service(service);
  auto started = serve(service);
  kill(getpid(), SIGUSR1);
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(started.get(), 0);

  // As tavro_wmd frees its service: holding the lock its callback takes,
  // while another signal's callback waits for that lock.
  const int run_before = callbacks_run;
  std::unique_lock<std::mutex> hold(callback_lock);
  const int waiting_before = callbacks_waiting;
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(sandbox::wait_until([&] { return callbacks_waiting == waiting_before + 1; }));
  auto freeing = std::async(std::launch::async, [service] { hy_free(service); });
  EXPECT_EQ(freeing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  service_to_stop = nullptr;
  hold.unlock();
  freeing.wait();
  // Delivery goes on after hy_free: the waiting callback, then a new signal.
  EXPECT_TRUE(sandbox::wait_until([&] { return callbacks_run == run_before + 1; }));
  kill(getpid(), SIGUSR1);
  EXPECT_TRUE(sandbox::wait_until([&] { return callbacks_run == run_before + 2; }));
}

TEST(BusSignals, InvalidRegistrationsAreRefused) {
  EXPECT_EQ(hy_signal(0, stop_callback), -1);
  EXPECT_EQ(hy_signal(SIGUSR1, nullptr), -1);
  EXPECT_EQ(hy_signal(SIGKILL, stop_callback), -1);
  EXPECT_EQ(hy_signal(1000, stop_callback), -1);
}

}  // namespace
