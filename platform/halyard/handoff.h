// The one meeting point of the event loop and the workers.
//
// Workers wait for callers in accept() on the listening socket, which wakes
// one of them per caller, and serve on their own thread what comes whole at
// once. What they cannot finish at once they hand over to the loop: a
// request still arriving, a reply the socket cannot take yet. A request the
// loop completes waits here for a worker, oldest first.
//
// The race between them, stated once. A worker that is done looks for a
// waiting request and, finding none, counts itself idle before it enters
// accept(); the loop adds a waiting request and reads the idle count; both
// under `lock_`. So either the worker takes the request, or the loop sees it
// idle and wakes it: it connects to the listener, which wakes one worker in
// accept(), and that worker drops the empty connection and looks here again.
// A wake-up that cannot be made (no descriptor, the socket being laid down
// again) is owed: the loop tries again after wake_retry while a request
// waits and a worker is idle, and a request that has waited worker_wait is
// refused with its reason. None waits unnoticed.
//
// While every worker is busy nobody accepts, so the last worker to leave
// accept() asks the loop to take the listener over; after takeover_delay,
// if still none is idle, the loop accepts callers itself, reads them and
// keeps them here for the workers, until one is idle again. It accepts only
// under `lock_` and only while no worker is idle: no worker is in accept()
// then, and none enters until it lets go, so its accept() never blocks.
#ifndef PLATFORM_HALYARD_HANDOFF_H
#define PLATFORM_HALYARD_HANDOFF_H

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "request.h"

namespace halyard {

class handoff {
 public:
  explicit handoff(event_core* loop) : loop_(loop) {}

  // ---- the workers' side
  enum class next { waiting_request, accept, stop };
  // A waiting request for this worker (in *io), or leave to accept() (the
  // worker counts as idle until left_accept()), or the end: the service stops.
  next take_or_accept(hy_io** io);
  // After accept() returned. Wakes the loop when this worker was the last
  // idle one and the loop has not taken callers over.
  void left_accept();

  enum class handed { yes, no_room, loop_ended };
  // A request still arriving goes to the loop. While handover_connections
  // or handover_bytes wait for it, waits up to handover_patience for the
  // loop to take them.
  handed hand_over_request(hy_io* io);
  // A reply whose room the handler has reserved.
  handed hand_over_reply(hy_io* io);
  // A worker found no descriptor to accept with: the loop frees one.
  void want_descriptor();

  // ---- the loop's side
  // What was handed over since the last call, oldest first.
  void take_handed(io_list* into);
  // `io` waits for a worker from now on. True when a worker is idle and
  // must be woken.
  bool add_waiting(hy_io* io, clock::time_point now);
  bool worker_to_wake() const;  // a request waits and a worker is idle
  // The waiting requests that have waited worker_wait at `now`; returns
  // when the next will have (time_point::max() when none waits).
  clock::time_point take_expired(clock::time_point now, io_list* into);
  bool take_descriptor_wanted();

  // Taking callers over: whether a worker asked for it and it has not
  // begun; at takeover_delay, whether every worker is still busy (the loop
  // then watches the listener); at the listener's readiness, one caller, or
  // -1 with errno: EAGAIN when none waits, ECANCELED when a worker is idle
  // again (the takeover ends: stop watching).
  bool takeover_asked() const;
  bool begin_takeover();
  int accept_for_workers(int listener);
  void end_takeover();

  // hy_stop: from now on nothing waits and nothing is handed over; what
  // waits and what was handed over goes to the loop.
  void stop(io_list* waiting, io_list* handed_over);
  bool stopping() const;
  // The loop ends: every hand-over fails from now on. False when one came
  // meanwhile: take it first.
  bool end_loop();

 private:
  mutable std::mutex lock_;
  std::condition_variable taken_;  // the loop took what was handed over, or ended
  event_core* loop_;
  io_list handed_;
  // Of handed_, the requests and their bytes: not counted in the budgets yet.
  std::size_t requests_handed_ = 0;
  std::size_t bytes_handed_ = 0;
  io_list waiting_;
  std::size_t idle_ = 0;
  enum class takeover { off, asked, on } takeover_ = takeover::off;
  bool descriptor_wanted_ = false;
  bool stopping_ = false;
  bool loop_ended_ = false;
};

}  // namespace halyard

#endif
