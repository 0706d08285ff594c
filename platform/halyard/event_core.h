// The event loop's machinery: a poll set (epoll), timers, a wake-up any
// thread may ring, and the stop. It knows nothing of requests, budgets or
// workers: what happens when a descriptor is ready, a timer is due or the
// loop is woken is its owner's (loop.cpp).
//
// Threads: wake() and request_stop() may be called from any thread; all the
// rest runs on the loop's own, and every callback runs there too.
#ifndef PLATFORM_HALYARD_EVENT_CORE_H
#define PLATFORM_HALYARD_EVENT_CORE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "unique_fd.h"

namespace halyard {

using clock = std::chrono::steady_clock;

// A descriptor in the poll set. `ready(context, events)` runs when it is
// ready; once retired it runs no more, and `released(context)` runs after
// the batch of events that may still name it.
struct event_source {
  void (*ready)(void* context, std::uint32_t events) = nullptr;
  void (*released)(void* context) = nullptr;
  void* context = nullptr;
  bool retired = false;
  event_source* next_retired = nullptr;
};

// A deadline: `due(context)` runs once it has passed.
struct timer {
  static constexpr std::size_t not_armed = static_cast<std::size_t>(-1);
  void (*due)(void* context) = nullptr;
  void* context = nullptr;
  clock::time_point when{};
  std::size_t slot = not_armed;  // its place in the core's heap
  bool armed() const { return slot != not_armed; }
};

class event_core {
 public:
  struct owner {
    void (*woken)(void* context);    // after wake(), and before stopped()
    void (*stopped)(void* context);  // once, after request_stop()
    void* context;
  };

  event_core() = default;
  event_core(const event_core&) = delete;
  event_core& operator=(const event_core&) = delete;

  // The poll set and the wake-up: 0, or -1 with errno. Before anything
  // else; from then on any thread may wake() and request_stop().
  int open();
  // Room for `most` timers armed at once, so that arming never allocates
  // (the owner keeps to it): 0, or -1 with errno ENOMEM.
  int reserve_timers(std::size_t most);

  // Readiness of `fd` for `events` (EPOLLIN, EPOLLOUT) goes to `source`.
  // False with errno when the poll set refuses it.
  bool watch(int fd, std::uint32_t events, event_source* source);
  void unwatch(int fd);
  // Takes `source` out for good, once its owner has unwatched it (its
  // descriptor may then be closed at once): it is released after the batch
  // of events that may still name it.
  void retire(event_source* source);

  // Arms `t` for `when` (again, when it is armed already), or disarms it.
  void arm(timer* t, clock::time_point when);
  void disarm(timer* t);

  // Any thread, never blocks: run() calls the owner's woken() soon. An
  // eventfd cannot refuse a write but at a count past 2^64, when it is
  // readable anyway: no wake-up is lost.
  void wake();
  // Any thread, any number of times: run() calls the owner's stopped() once.
  void request_stop();
  bool stop_requested() const { return stop_requested_.load(); }

  // Waits for and runs events, due timers and wake-ups until quit() (called
  // by a callback). 0, or -1 with errno when the poll set fails.
  int run(const owner& o);
  void quit() { quit_ = true; }
  // What was retired after run() returned.
  void release_retired();

 private:
  int wait_ms() const;
  void run_due_timers();
  void place(std::size_t slot, timer* t);
  void sift_up(std::size_t slot);
  void sift_down(std::size_t slot);

  common::unique_fd set_;
  common::unique_fd wake_;
  std::vector<timer*> heap_;  // soonest first; capacity reserved
  event_source* retired_ = nullptr;
  std::atomic<bool> stop_requested_{false};
  bool stop_seen_ = false;
  bool quit_ = false;
};

}  // namespace halyard

#endif
