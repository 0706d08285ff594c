// The service handle, shared by its life cycle (service.cpp), its workers
// (worker.cpp), its event loop (loop.cpp) and hy_reply (io.cpp).
//
// Threads. The workers block in accept() on the listening socket, which
// wakes one of them per connection. The worker checks the peer, reads what
// has arrived (allowing the client a moment to send it) and, when the whole
// request is there (the usual case), runs the handler itself: no other
// thread is woken. The event loop (the thread in hy_start) only takes what
// cannot be finished at once, handed to it through `inbox`: requests still
// arriving and replies the socket cannot hold yet. Requests it completes go
// to `ready`; a worker looks there before each accept, and when one waits in
// accept the loop wakes it with an empty connection of its own.
//
// hy_stop() may run on any thread: it sets `stop_requested` and rings
// `stop`; the loop then shuts the listener down, which ends every accept.
// `lock` guards `ready`, `inbox` and `loop_ended`; nothing else is shared but
// the atomics.
#ifndef PLATFORM_HALYARD_SERVICE_H
#define PLATFORM_HALYARD_SERVICE_H

#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
  std::atomic<std::size_t> ready_count{0};  // `ready`'s size, read without the lock

  std::mutex lock;
  std::deque<hy_io*> ready;  // complete requests, each owning its descriptor
  std::vector<std::unique_ptr<halyard::connection>> inbox;  // for the loop
  bool loop_ended = false;   // no more mail: hy_reply then sends in place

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

enum class arrival { complete, refused, waiting, gone };

// Receives without blocking what has arrived of a request into `reader`,
// through `scratch` until the body can be received in place.
arrival receive(int fd, request_reader* reader, char* scratch, std::size_t size);

// ---- loop.cpp ---------------------------------------------------------------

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
