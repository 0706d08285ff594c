// The service handle, shared by its life cycle (service.cpp), its workers
// (worker.cpp), its event loop (loop.cpp) and hy_reply (io.cpp).
//
// Threads. One idle worker blocks in accept() on the listening socket; the
// other idle ones park on a stack, the latest on top. The acceptor checks
// the peer, reads what has arrived (allowing the client a moment to send
// it) and, when the whole request is there (the usual case), runs the
// handler itself: no other thread is woken. So calls that come one after the
// other are all served by one warm thread, where a kernel that wakes the
// accept() waiting longest would take a cold one on another CPU each time.
// While the acceptor is busy and others are parked, the event loop watches
// the listener in its stead (a one-shot watch in the loop's set) and wakes
// the top of the stack when a caller comes; a worker that finishes accepts
// again if nobody does, else parks.
//
// The event loop (the thread in hy_start) only takes what cannot be
// finished at once, handed to it through `inbox`: requests still arriving
// and replies the socket cannot hold yet. Requests it completes go to
// `ready`; a worker looks there before it parks or accepts, and the loop
// wakes a parked worker for each, or the acceptor with an empty connection
// of its own.
//
// hy_stop() may run on any thread: it sets `stop_requested` and rings
// `stop`; the loop then shuts the listener down, which ends the accept, and
// wakes the parked. `idle_lock` guards the stack of parked workers.
// `lock` guards `ready`, `inbox` and `loop_ended`; nothing else is shared but
// the atomics.
#ifndef PLATFORM_HALYARD_SERVICE_H
#define PLATFORM_HALYARD_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halyard_internal.h"

namespace halyard {

// A connection the event loop finishes: a request still arriving, or a
// reply still being sent.
struct connection {
  unique_fd fd;
  clock::time_point deadline;
  request_reader reader;     // while reading
  bool sending = false;
  unsigned char header[header_size];
  std::string reply;         // while sending: the reply after `header`
  outgoing_bytes rest;       // what is left of header and reply

  // The event loop's bookkeeping.
  bool watched = false;  // in its epoll set
  std::multimap<clock::time_point, connection*>::iterator timer;
  std::list<connection*>::iterator idle;  // while reading
};

// An idle worker that waits for another to take over accept() or work.
struct parked_worker {
  std::condition_variable wake;
  bool woken = false;  // guarded by the service's idle_lock
};

}  // namespace halyard

struct hy_service {
  std::string name;
  hy_handler handler = nullptr;
  int workers = 0;
  std::size_t queue_slots = 0;  // workers * complete requests that may wait per worker
  halyard::endpoint point;

  halyard::unique_fd stop;       // eventfd, readable once hy_stop() has run
  halyard::unique_fd loop_bell;  // eventfd: mail in `inbox`, a slot free in `ready`
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> started{false};
  std::atomic<bool> shed_wanted{false};  // a worker ran out of descriptors
  std::size_t max_reading = 0;           // connections the loop reads at once
  std::atomic<int> accepting{0};         // workers in or about to enter accept()
  std::atomic<int> parked{0};            // workers parked or about to park
  std::atomic<std::size_t> ready_count{0};  // `ready`'s size, read without the lock

  std::mutex lock;
  std::deque<hy_io*> ready;  // complete requests, each owning its descriptor
  std::vector<std::unique_ptr<halyard::connection>> inbox;  // for the loop
  bool loop_ended = false;   // no more mail: hy_reply then sends in place

  // The event loop's epoll set. Made with the service, so that a worker can
  // have the loop watch the listener (listener_tag) while it is busy.
  halyard::unique_fd loop_set;

  std::mutex idle_lock;
  std::vector<halyard::parked_worker*> parked_workers;  // a stack: the latest on top

  std::vector<pthread_t> threads;  // only hy_start() and hy_free() touch it
};

namespace halyard {

// ---- service.cpp ------------------------------------------------------------

// Adds `count` to an eventfd bell.
void ring(const unique_fd& bell, std::uint64_t count = 1);

// ---- worker.cpp -------------------------------------------------------------

// A worker thread's life (its argument is the service): serves until the
// listener is shut down.
void* work(void* service);

// Wakes the worker parked last; false when none is parked.
bool wake_parked(hy_service* service);

// Wakes every parked worker: the service stops.
void wake_all_parked(hy_service* service);

enum class arrival { complete, refused, waiting, gone };

// Receives without blocking what has arrived of a request into `reader`,
// through `scratch` until the body can be received in place.
arrival receive(int fd, request_reader* reader, char* scratch, std::size_t size);

// ---- loop.cpp ---------------------------------------------------------------

// The listener's tag in the loop's epoll set, where it stays disabled but
// while a busy worker has it watched.
extern char listener_tag;

// Serves until stop_requested; then refuses what waits, stops listening and
// finishes the replies still being sent. 0, or -1 when it cannot run.
int run_loop(hy_service* service);

// Hands a connection to the event loop. False once the loop has ended: the
// caller keeps it.
bool hand_to_loop(hy_service* service, std::unique_ptr<connection>* item);

// The longest a request may take to arrive, from accept.
constexpr auto request_deadline = std::chrono::seconds(5);

}  // namespace halyard

#endif
