// What the event loop of a running service does. The core (event_core.h)
// waits and calls back; this file answers its wake-ups, its timers and the
// stop, and arrivals.cpp and replies.cpp the connections' readiness.
//
// - Woken: it takes what the workers handed over (requests still arriving,
//   replies to send), frees a descriptor a worker asked for, makes room for
//   a reply a handler waits to hand over, and takes the listener over when
//   asked (handoff.h).
// - Timers: each connection's deadline; the oldest waiting request's
//   worker_wait; the takeover's delay; an owed wake-up of a worker; and
//   every endpoint_check whether the service's socket is still where it was
//   bound (endpoint.cpp): one removed, alone or with its folder, is bound
//   again.
// - The stop: what waits is refused, the listener shut down, the replies
//   still being sent finished or cut within stop_grace; then it ends.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "service.h"

namespace halyard {

namespace {

serving_loop& loop_of(void* context) { return *static_cast<serving_loop*>(context); }

bool connect_to_listener(const hy_service* service) {
  unique_fd wake_up(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!wake_up.valid() || service->point.path.empty()) return false;
  // A full backlog wakes the workers anyway, and each looks for waiting
  // requests before it accepts again.
  return connect_unix(wake_up.get(), service->point.path) == 0 || errno == EAGAIN;
}

void take_handed(serving_loop& loop) {
  hy_service* service = loop.service;
  io_list handed;
  service->handoff.take_handed(&handed);
  while (hy_io* io = handed.pop_front()) {
    if (io->handed_reply) {
      start_sending(loop, io);
    } else if (loop.stopping) {
      refuse(loop, io, stopping_reason);
    } else {
      start_reading(loop, io, io->since);
    }
  }
}

void on_woken(void* context) {
  serving_loop& loop = loop_of(context);
  hy_service* service = loop.service;
  take_handed(loop);
  if (service->handoff.take_descriptor_wanted()) drop_idlest(loop);
  const share wanted = service->budgets.take_wanted();
  if (wanted.replies > 0) make_reply_room(loop, wanted);
  if (!loop.stopping && !loop.taking_over && !loop.takeover_timer.armed() &&
      service->handoff.takeover_asked()) {
    service->core.arm(&loop.takeover_timer, clock::now() + takeover_delay);
  }
  finish_if_done(loop);
}

void on_takeover_due(void* context) {
  serving_loop& loop = loop_of(context);
  hy_service* service = loop.service;
  if (loop.stopping || loop.taking_over || !service->handoff.begin_takeover()) return;
  loop.taking_over =
      service->core.watch(service->point.listener.get(), EPOLLIN, &loop.listener_source);
  if (!loop.taking_over) service->handoff.end_takeover();
}

void on_listener_ready(void* context, std::uint32_t) { accept_for_workers(loop_of(context)); }

void on_waiting_due(void* context) {
  serving_loop& loop = loop_of(context);
  hy_service* service = loop.service;
  io_list expired;
  const clock::time_point next = service->handoff.take_expired(clock::now(), &expired);
  while (hy_io* io = expired.pop_front()) refuse(loop, io, service->busy_reason.c_str());
  if (next != clock::time_point::max()) service->core.arm(&loop.waiting_timer, next);
}

void on_wake_due(void* context) {
  serving_loop& loop = loop_of(context);
  if (loop.service->handoff.worker_to_wake()) wake_worker(loop);
}

void check_endpoint(serving_loop& loop) {
  hy_service* service = loop.service;
  if (endpoint_intact(service->point)) return;
  // The listener's number names the new socket from now on.
  const bool watching = loop.taking_over;
  if (watching) stop_taking_over(loop);
  bool held_elsewhere = false;
  const std::string why = bind_endpoint_again(&service->point, &held_elsewhere);
  if (watching) on_takeover_due(&loop);
  if (why.empty()) {
    loop.endpoint_lost = false;
    return;
  }
  // Said once; tried again at every check.
  if (!loop.endpoint_lost || held_elsewhere) complain(service->name.c_str(), why.c_str());
  loop.endpoint_lost = true;
  // The name has one server: this one ends as if hy_stop() had been called.
  if (held_elsewhere) service->core.request_stop();
}

void on_endpoint_due(void* context) {
  serving_loop& loop = loop_of(context);
  if (loop.stopping) return;
  loop.service->core.arm(&loop.endpoint_timer, clock::now() + endpoint_check);
  try {
    check_endpoint(loop);
  } catch (const std::bad_alloc&) {
    // Tried again at the next check.
  }
}

void refuse_backlog(hy_service* service) {
  for (;;) {
    const int fd = ::accept4(service->point.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0) return;
    unique_fd caller(fd);
    send_refusal(fd, status_refused, stopping_reason);
  }
}

void on_stopped(void* context) {
  serving_loop& loop = loop_of(context);
  hy_service* service = loop.service;
  loop.stopping = true;
  stop_taking_over(loop);
  io_list waiting;
  service->handoff.stop(&waiting, &waiting);
  while (hy_io* io = waiting.pop_front()) {
    if (io->handed_reply) {
      start_sending(loop, io);
    } else {
      refuse(loop, io, stopping_reason);
    }
  }
  // Ends every worker's accept(); callers already in the backlog, and those
  // whose requests are still being read, hear why they will not be served.
  stop_listening(&service->point);
  refuse_backlog(service);
  while (hy_io* io = loop.reading.front()) refuse(loop, io, stopping_reason);
  // What is left are replies being sent: each gets stop_grace at most.
  const auto cap = clock::now() + stop_grace;
  for (hy_io* io = loop.sending.front(); io != nullptr; io = io_list::next(io)) {
    if (io->deadline.when > cap) service->core.arm(&io->deadline, cap);
  }
  for (timer* t : {&loop.endpoint_timer, &loop.takeover_timer, &loop.waiting_timer, &loop.wake_timer}) {
    service->core.disarm(t);
  }
  finish_if_done(loop);
}

}  // namespace

void stop_taking_over(serving_loop& loop) {
  if (loop.taking_over) loop.service->core.unwatch(loop.service->point.listener.get());
  loop.taking_over = false;
  loop.service->handoff.end_takeover();
}

void wake_worker(serving_loop& loop) {
  if (loop.wake_timer.armed()) return;  // owed already
  if (!connect_to_listener(loop.service)) {
    loop.service->core.arm(&loop.wake_timer, clock::now() + wake_retry);
  }
}

void close_connection(serving_loop& loop, hy_io* io) {
  hy_service* service = loop.service;
  service->core.unwatch(io->conn.get());
  service->core.disarm(&io->deadline);
  (io->handed_reply ? loop.sending : loop.reading).remove(io);
  service->budgets.release(io->counted);
  io->counted = {};
  io->conn.reset();
  // What it held goes now, not after the batch: a crowd's idlest, dropped
  // for the bytes of others, must not stay beside them meanwhile. A reply's
  // request stays its handler's until hy_io_free.
  if (io->handed_reply) {
    std::string().swap(io->reply);
  } else {
    io->request.clear();
  }
  service->core.retire(&io->source);
}

void finish_if_done(serving_loop& loop) {
  if (!loop.stopping || !loop.sending.empty()) return;
  hy_service* service = loop.service;
  // A hand-over that came meanwhile is taken first.
  if (service->handoff.end_loop()) {
    service->core.quit();
  } else {
    service->core.wake();
  }
}

int run_loop(hy_service* service) {
  serving_loop& loop = *service->loop;
  const auto set = [&loop](timer* t, void (*due)(void*)) {
    t->due = due;
    t->context = &loop;
  };
  set(&loop.endpoint_timer, on_endpoint_due);
  set(&loop.takeover_timer, on_takeover_due);
  set(&loop.waiting_timer, on_waiting_due);
  set(&loop.wake_timer, on_wake_due);
  loop.listener_source.ready = on_listener_ready;
  loop.listener_source.context = &loop;
  service->core.arm(&loop.endpoint_timer, clock::now() + endpoint_check);
  if (service->core.run({on_woken, on_stopped, &loop}) == 0) return 0;
  // The poll set failed: what the loop holds is let go, and hy_reply sends
  // on the handler's thread from now on.
  const int failure = errno;
  if (!loop.stopping) on_stopped(&loop);
  while (hy_io* io = loop.sending.front()) close_connection(loop, io);
  service->core.release_retired();
  errno = failure;
  return -1;
}

}  // namespace halyard
