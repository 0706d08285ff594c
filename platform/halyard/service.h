// The service handle, shared by its life cycle (service.cpp), its workers
// (worker.cpp), its event loop (loop.cpp) and hy_reply (io.cpp).
//
// Threads. Each worker waits in an epoll set of its own on the listening
// socket (EPOLLEXCLUSIVE), the `ready` bell and the stop bell. A connection
// wakes one waiting worker, which accepts it, checks the peer, reads without
// blocking and, when the whole request is there (the usual case), runs the
// handler itself: no other thread is woken. The event loop (the thread in
// hy_start) only takes what cannot be finished at once: requests still
// arriving and replies the socket cannot hold yet, handed to it through
// `inbox`, and, when no worker is waiting, new connections (its own set
// joined the listener's wait queue last, so the kernel offers it a connection
// only when no worker waits). Requests it completes go to `ready`, one count
// of the `ready` bell each, for the next free worker.
//
// hy_stop() may run on any thread: it sets `stop_requested` and rings `stop`,
// which stays readable for good. `lock` guards `ready`, `inbox` and
// `loop_ended`; nothing else is shared but the atomics.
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

}  // namespace halyard

struct hy_service {
  std::string name;
  hy_handler handler = nullptr;
  int workers = 0;
  std::size_t queue_slots = 0;  // workers * complete requests that may wait per worker
  halyard::endpoint point;

  halyard::unique_fd stop;        // eventfd, readable once hy_stop() has run
  halyard::unique_fd loop_bell;   // eventfd: mail in `inbox`, a slot free in `ready`
  halyard::unique_fd ready_bell;  // eventfd (semaphore): one count per request in `ready`
  std::vector<halyard::unique_fd> worker_sets;  // one epoll set per worker
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> started{false};
  std::atomic<bool> shed_wanted{false};  // a worker ran out of descriptors
  std::size_t max_reading = 0;           // connections the loop reads at once

  std::mutex lock;
  std::deque<hy_io*> ready;  // complete requests, each owning its descriptor
  std::vector<std::unique_ptr<halyard::connection>> inbox;  // for the loop
  bool loop_ended = false;   // no more mail: hy_reply then sends in place

  std::vector<std::thread> threads;  // only hy_start() and hy_free() touch it
};

namespace halyard {

// ---- service.cpp ------------------------------------------------------------

// Adds `count` to an eventfd bell.
void ring(const unique_fd& bell, std::uint64_t count = 1);

// ---- worker.cpp -------------------------------------------------------------

// A new epoll set for a worker, on the listener, the `ready` bell and the
// stop bell. -1 with errno on failure. Every worker's set must be made
// before the event loop's, which must come last in the listener's queue.
int make_worker_set(hy_service* service);

// A worker thread's life: waits on its epoll set until hy_stop().
void work(hy_service* service, int index);

// One connection taken from the listener, its peer checked and what had
// arrived of its request read.
struct accepted {
  enum kind {
    none,       // nothing was waiting (or the listener is shut down)
    exhausted,  // out of descriptors or memory
    settled,    // refused or gone: nothing more to do
    complete,   // the whole request is in `reader`
    waiting,    // more of the request is to come
  } what = none;
  unique_fd fd;
  request_reader reader;
};
accepted accept_one(hy_service* service, char* scratch, std::size_t size);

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
