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
// Budgets. Whatever the loop's side holds (connections read, complete
// requests waiting, replies being sent) is counted against bounds in total:
// the loop counts what it reads itself; a handler reserves room for its reply
// under `lock` before it hands it over, and sends it on its own thread, under
// its deadline, while there is none. The worker that takes a request from
// `ready` gives its descriptor back.
//
// hy_stop() may run on any thread: it sets `stop_requested` and rings
// `stop`; the loop then shuts the listener down, which ends every accept.
// `lock` guards `ready`, `inbox`, `loop_ended` and the counts of what the
// loop's side holds; nothing else is shared but the atomics. A worker that
// hands over requests faster than the loop takes them waits on `mail_taken`.
#ifndef PLATFORM_HALYARD_SERVICE_H
#define PLATFORM_HALYARD_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halyard_internal.h"

namespace halyard {

// What the event loop may hold for others at once, in total (docs/bus.md
// says what a caller sees past each bound).
// Requests being read, and complete ones waiting for a slot in `ready`.
constexpr std::size_t request_bytes_budget = std::size_t{16} << 20;
// Replies waiting for slow readers: their bytes and their number.
constexpr std::size_t reply_bytes_budget = std::size_t{32} << 20;
constexpr std::size_t replies_budget = 256;
// Past the reply budget, a reply whose reader has taken nothing for this
// long makes room for one that is being sent on a handler's thread.
constexpr auto stalled_reply = std::chrono::seconds(1);

// A complete request not yet handed to its handler: it owns its descriptor
// until then.
struct pending_request {
  std::unique_ptr<hy_io> io;
  unique_fd fd;
};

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
  bool dropped = false;  // taken out; kept until the batch of events is done
  std::size_t counted = 0;  // request bytes, or reply bytes, counted in a budget
  clock::time_point progress;  // while sending: when the reader last took bytes
  std::list<std::unique_ptr<connection>>::iterator owner;
  std::multimap<clock::time_point, connection*>::iterator timer;
  std::list<connection*>::iterator idle;  // in the list of its kind, idlest first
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
  std::atomic<bool> mail_waiting{false};  // `inbox` holds something
  // Bytes a handler waits to hand over: the loop makes room (stalled replies).
  std::atomic<std::size_t> reply_room_wanted{0};
  // Descriptors the loop's side may hold at once (connections read, requests
  // waiting, replies being sent): what the soft descriptor limit leaves once
  // the process's own and each worker's reserve are set aside. Set by hy_start.
  std::size_t descriptor_budget = 0;
  std::atomic<int> accepting{0};         // workers in or about to enter accept()
  std::atomic<std::size_t> ready_count{0};  // `ready`'s size, read without the lock

  std::mutex lock;
  std::deque<halyard::pending_request> ready;  // complete requests for the workers
  std::vector<std::unique_ptr<halyard::connection>> inbox;  // for the loop
  std::size_t inbox_request_bytes = 0;  // what the requests in `inbox` hold so far
  std::condition_variable mail_taken;   // the loop took `inbox`, or has ended
  bool loop_ended = false;   // no more mail: hy_reply then sends in place
  // What the loop's side holds, counted against the budgets above.
  std::size_t descriptors_held = 0;
  std::size_t reply_bytes_held = 0;
  std::size_t replies_held = 0;

  std::vector<pthread_t> threads;  // only hy_start() and hy_free() touch it
};

namespace halyard {

// ---- service.cpp ------------------------------------------------------------

// Adds `count` to an eventfd bell.
void ring(const unique_fd& bell, std::uint64_t count = 1);

// One line on standard error: "halyard: service "NAME": WHY".
void complain(const std::string& name, const std::string& why);

// ---- worker.cpp -------------------------------------------------------------

// A worker thread's life (its argument is the service): serves until the
// listener is shut down.
void* work(void* service);

enum class arrival { complete, refused, waiting, gone };

// Receives without blocking what has arrived of a request into `reader`,
// through `scratch` until the body can be received in place; stops (waiting)
// once the request holds `limit` bytes.
arrival receive(int fd, request_reader* reader, char* scratch, std::size_t size,
                std::size_t limit = SIZE_MAX);

// ---- loop.cpp ---------------------------------------------------------------

// Serves until stop_requested; then refuses what waits, stops listening and
// finishes the replies still being sent. 0, or -1 when it cannot run.
int run_loop(hy_service* service);

enum class handed { yes, no_room, loop_ended };

// Hands a connection to the event loop: a reply while the budgets have room
// for it, a request still arriving while the loop keeps up with what workers
// hand over. Unless it was handed, the caller keeps it.
handed hand_to_loop(hy_service* service, std::unique_ptr<connection>* item);

// The longest a request may take to arrive, from accept.
constexpr auto request_deadline = std::chrono::seconds(5);

// What a caller refused at a stop reads.
constexpr const char* stopping_reason = "the service is stopping";

}  // namespace halyard

#endif
