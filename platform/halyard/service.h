// The server side of the bus: the service handle, and what its files offer
// each other.
//
// service.cpp     hy_create, hy_start, hy_stop, hy_free
// worker.cpp      a worker: accepts, reads what comes whole, runs the handler
// handoff.cpp     the one meeting point of the loop and the workers
// admission.cpp   the budgets, and every count against them
// event_core.cpp  the loop's machinery: poll set, timers, wake-up, stop
// loop.cpp        what the loop does when woken, its timers, the stop
// arrivals.cpp    the requests the loop reads, and the callers it accepts
// replies.cpp     hy_reply, and the replies the loop sends
// io.cpp          the request object's other calls
// endpoint.cpp    the folder check, the service lock, the listening socket
// signal.cpp      hy_signal and its dispatcher thread
// thread.cpp      the bus's threads and their stack
//
// Threads: the workers (worker.cpp, and hy_reply on a handler's thread) and
// the loop (the thread in hy_start) meet only in `handoff` and `budgets`,
// which have their own locks; the rest of the loop's state is its own.
#ifndef PLATFORM_HALYARD_SERVICE_H
#define PLATFORM_HALYARD_SERVICE_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "admission.h"
#include "event_core.h"
#include "file_at_path.h"
#include "handoff.h"
#include "request.h"

namespace halyard {

// ---- endpoint.cpp -----------------------------------------------------------

struct endpoint {
  std::string path;       // the socket's path
  std::string lock_path;  // the name's lock file
  unique_fd listener;     // blocking, listening
  unique_fd lock;         // holds the service name's lock
  common::file_id bound;   // the socket file this service bound
};

// Checks the bus folder, takes the name and listens on its socket. Empty on
// success, else one line saying why not.
std::string open_endpoint(const std::string& name, endpoint* out);

// Whether the socket this service bound is still at its path.
bool endpoint_intact(const endpoint& point);

// Binds the socket anew (and takes the name's lock anew when its file went
// too) after they were removed, with the bus folder or alone: the workers'
// listener then names the new socket. Empty on success, else why not;
// *held_elsewhere when another server holds the name by now.
std::string bind_endpoint_again(endpoint* point, bool* held_elsewhere);

// Removes the socket (only the one this service bound) and shuts the
// listener down: connecting fails from now on, while accept() still returns
// the connections already waiting. The descriptor stays open, so threads
// that still use it never see it reused.
void stop_listening(endpoint* point);

// stop_listening(), closes the listener and gives the name up.
void close_endpoint(endpoint* point);

// ---- loop.cpp, arrivals.cpp, replies.cpp: the loop's state ------------------

struct serving_loop {
  explicit serving_loop(hy_service* s) : service(s) {}
  hy_service* service;
  io_list reading;  // requests arriving, the one idle longest first
  io_list sending;  // replies, the one whose reader took nothing longest first
  timer endpoint_timer, takeover_timer, waiting_timer, wake_timer;
  event_source listener_source;
  bool taking_over = false;   // the listener is watched
  bool endpoint_lost = false;  // its socket is gone and could not be bound again yet
  bool stopping = false;
  char scratch[loop_scratch];
};

// ---- worker.cpp -------------------------------------------------------------

// A worker thread's life (its argument is the service): serves until the
// service stops.
void* work(void* service);

enum class arrival { complete, refused, waiting, gone };

// Receives without blocking what has arrived of `io`'s request on `fd`,
// through `scratch` until the body can be received in place; stops
// (waiting) once the request holds `limit` bytes.
arrival receive(int fd, hy_io* io, char* scratch, std::size_t size, std::size_t limit = SIZE_MAX);

// The request object of a caller just accepted on `fd` (the bus's own
// descriptor from now on), or null after refusing the caller for want of
// memory.
hy_io* new_request(hy_service* service, unique_fd fd);

// Whether the caller on `fd` may use the service: root, or our own user.
bool peer_allowed(int fd);

// Gives `io` to its handler, which owns it and the descriptor from here on.
void run_handler(hy_io* io);

// ---- loop.cpp ---------------------------------------------------------------

// Serves until the service stops; then refuses what waits, stops listening
// and finishes the replies still being sent. 0, or -1 with errno.
int run_loop(hy_service* service);

// Wakes an idle worker in accept() for a waiting request; when it cannot
// yet, the loop tries again after wake_retry.
void wake_worker(serving_loop& loop);

// The loop stops accepting for the workers (one of them is idle again).
void stop_taking_over(serving_loop& loop);

// Every connection the loop holds ends here: out of its poll set, its list
// and its budgets, closed, and freed after this batch of events.
void close_connection(serving_loop& loop, hy_io* io);

// After hy_stop: ends the loop once no reply is left to send.
void finish_if_done(serving_loop& loop);

// ---- arrivals.cpp -----------------------------------------------------------

// `io`, accepted by a worker or by the loop, is read by the loop from now
// on (until its request is whole, or request_time has passed since
// `accepted`).
void start_reading(serving_loop& loop, hy_io* io, clock::time_point accepted);
// Callers the loop accepts itself while every worker is busy.
void accept_for_workers(serving_loop& loop);
// Past a budget, the connections idle longest make room.
void keep_reading_budgets(serving_loop& loop);
// Refuses and closes the connection idle longest; false when none is read.
bool drop_idlest(serving_loop& loop);
// A complete request that will not be served: refused with `reason`, closed.
void refuse(serving_loop& loop, hy_io* io, const char* reason);

// ---- replies.cpp ------------------------------------------------------------

// A reply its handler handed over: sent as its reader reads, until its
// deadline.
void start_sending(serving_loop& loop, hy_io* io);
// What a handler waits for to hand its reply over: stalled replies are cut,
// and a reading connection dropped when a descriptor is missing.
void make_reply_room(serving_loop& loop, const share& wanted);

// When a reply of `size` bytes handed over now must be sent by: reply_time,
// plus reply_time_per_mib per MiB, so a slow reader cannot hold it for ever;
// at most stop_grace from now once the service stops.
clock::time_point reply_due(std::size_t size, bool stopping);

// ---- signal.cpp, thread.cpp ------------------------------------------------

// Makes sure the signal dispatcher thread runs in this process.
void start_signal_dispatcher();

// pthread_create() with at least callback_stack of stack. 0, or an errno.
int start_thread(pthread_t* thread, void* (*run)(void*), void* argument, bool detached);

// ---- service.cpp ------------------------------------------------------------

// One line on standard error: "halyard: service "NAME": WHY[: DETAIL]".
// Allocates nothing.
void complain(const char* name, const char* why, const char* detail = "");

// What a caller refused at a stop reads.
constexpr const char* stopping_reason = "the service is stopping";

}  // namespace halyard

struct hy_service {
  hy_service() : handoff(&core) {}

  std::string name;
  hy_handler handler = nullptr;
  int workers = 0;
  int queue = 0;
  std::string busy_reason;  // "all N handlers busy": a request waited too long
  std::string no_room_reason;  // the same, and no room left to wait
  halyard::endpoint point;
  halyard::event_core core;  // the loop's; any thread wakes it and stops it
  halyard::admission budgets;
  halyard::handoff handoff;
  std::unique_ptr<halyard::serving_loop> loop;  // while hy_start runs
  std::atomic<bool> started{false};
  std::vector<pthread_t> threads;  // only hy_start() and hy_free() touch it
};

#endif
