// The requests the loop reads: those a worker handed over while they were
// still arriving, and the callers the loop accepts itself while every
// worker is busy. All are read at once, without blocking, each until
// request_time after it was accepted; within the budgets, the connection
// idle longest making room. A request read whole waits for a worker.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "service.h"

namespace halyard {

namespace {

const char idlest_dropped[] = "too many requests arriving at once: this one was idle the longest";

share reading_share(const hy_io* io) {
  share s;
  s.descriptors = 1;
  s.reading = 1;
  s.request_bytes = io->memory();
  return s;
}

share waiting_share(const hy_io* io) {
  share s;
  s.descriptors = 1;
  s.waiting_bytes = io->memory();
  return s;
}

serving_loop& loop_of(const hy_io* io) { return *io->service->loop; }

void to_workers(serving_loop& loop, hy_io* io) {
  hy_service* service = loop.service;
  // A worker will own the descriptor: it leaves the poll set.
  service->core.unwatch(io->conn.get());
  service->core.disarm(&io->deadline);
  loop.reading.remove(io);
  if (!service->budgets.exchange(&io->counted, waiting_share(io))) {
    refuse(loop, io, service->no_room_reason.c_str());
    return;
  }
  const auto now = clock::now();
  if (service->handoff.add_waiting(io, now)) wake_worker(loop);
  // The oldest waits longest: a timer armed already is due no later.
  if (!loop.waiting_timer.armed()) service->core.arm(&loop.waiting_timer, now + worker_wait);
}

void on_readable(void* context, std::uint32_t) {
  auto* io = static_cast<hy_io*>(context);
  serving_loop& loop = loop_of(io);
  switch (receive(io->conn.get(), io, loop.scratch, sizeof loop.scratch)) {
    case arrival::complete:
      to_workers(loop, io);
      return;
    case arrival::refused:
      refuse(loop, io, io->request.reason());
      return;
    case arrival::gone:
      close_connection(loop, io);
      return;
    case arrival::waiting:
      loop.reading.move_to_back(io);  // no longer the idlest
      loop.service->budgets.recount(&io->counted, reading_share(io));
      keep_reading_budgets(loop);
      return;
  }
}

void on_request_late(void* context) {
  auto* io = static_cast<hy_io*>(context);
  refuse(loop_of(io), io, "the request did not arrive in time");
}

}  // namespace

void start_reading(serving_loop& loop, hy_io* io, clock::time_point accepted) {
  hy_service* service = loop.service;
  io->source.ready = on_readable;
  io->deadline.due = on_request_late;
  io->counted = reading_share(io);
  service->budgets.charge(io->counted);
  loop.reading.push_back(io);
  service->core.arm(&io->deadline, accepted + request_time);
  if (!service->core.watch(io->conn.get(), EPOLLIN, &io->source)) {
    close_connection(loop, io);
    return;
  }
  keep_reading_budgets(loop);
}

void accept_for_workers(serving_loop& loop) {
  hy_service* service = loop.service;
  // A few per turn: the loop's other work goes on meanwhile.
  for (int i = 0; i < 16; ++i) {
    const int fd = service->handoff.accept_for_workers(service->point.listener.get());
    if (fd < 0) {
      if (errno == ECANCELED) {
        stop_taking_over(loop);  // a worker is idle again
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The idlest connection makes room, and the listener is looked at
        // again after the delay (it would be ready, and fail, at once).
        drop_idlest(loop);
        stop_taking_over(loop);
        service->core.arm(&loop.takeover_timer, clock::now() + takeover_delay);
      }
      return;
    }
    unique_fd caller(fd);
    if (!peer_allowed(fd)) {
      send_refusal(fd, status_denied, "access denied");
      continue;
    }
    share one;
    one.descriptors = 1;
    one.reading = 1;
    if (!service->budgets.fits(one) && loop.reading.empty()) {
      // Nothing to drop for it: what the loop holds waits for the workers.
      send_refusal(fd, status_refused, service->no_room_reason.c_str());
      continue;
    }
    hy_io* io = new_request(service, std::move(caller));
    if (io == nullptr) continue;
    start_reading(loop, io, io->since);
    // Its request mostly came with it: read at once, it waits for a worker.
    if (io->hook.linked) on_readable(io, EPOLLIN);
  }
}

void keep_reading_budgets(serving_loop& loop) {
  while (loop.service->budgets.over() && drop_idlest(loop)) {
  }
}

bool drop_idlest(serving_loop& loop) {
  hy_io* idlest = loop.reading.front();
  if (idlest == nullptr) return false;
  refuse(loop, idlest, idlest_dropped);
  return true;
}

void refuse(serving_loop& loop, hy_io* io, const char* reason) {
  send_refusal(io->conn.get(), status_refused, reason);
  close_connection(loop, io);
}

}  // namespace halyard
