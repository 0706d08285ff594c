// A reply: hy_reply sends what the socket takes at once (the usual case);
// the rest goes to the loop, which sends it as the caller reads, when its
// room is reserved in the budgets first. Without room the handler sends it
// on its own thread under the same deadline and asks the loop for room as
// it goes: the loop then cuts the reply whose reader has taken nothing for
// longest, once that has lasted stalled_reply, and the handler cuts its own
// the same way.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>

#include "service.h"

namespace halyard {

namespace {

serving_loop& loop_of(const hy_io* io) { return *io->service->loop; }

void end_reply(serving_loop& loop, hy_io* io) {
  close_connection(loop, io);
  finish_if_done(loop);
}

void on_writable(void* context, std::uint32_t) {
  auto* io = static_cast<hy_io*>(context);
  serving_loop& loop = loop_of(io);
  const std::size_t before = io->rest.left();
  if (common::send_available(io->conn.get(), &io->rest) != 0 || io->rest.empty()) {
    end_reply(loop, io);
    return;
  }
  if (io->rest.left() < before) {
    io->since = clock::now();
    loop.sending.move_to_back(io);
  }
}

// Past its deadline: its caller sees it cut short.
void on_reply_late(void* context) {
  auto* io = static_cast<hy_io*>(context);
  end_reply(loop_of(io), io);
}

// The rest of the reply to the loop, once its room is reserved: nothing is
// built, copied or allocated for it.
handoff::handed hand_to_loop(hy_io* io, const outgoing_bytes& rest, const share& room,
                             clock::time_point deadline) {
  hy_service* service = io->service;
  if (!service->budgets.reserve(room)) return handoff::handed::no_room;
  // The loop's own descriptor: the handler closes its own once hy_reply returns.
  io->conn.reset(::fcntl(io->fd, F_DUPFD_CLOEXEC, 0));
  if (!io->conn.valid()) {
    service->budgets.release(room);
    return handoff::handed::no_room;
  }
  io->counted = room;
  io->rest = rest;
  io->deadline.when = deadline;
  io->owners.store(2);
  const handoff::handed result = service->handoff.hand_over_reply(io);
  if (result != handoff::handed::yes) {
    io->owners.store(1);
    io->conn.reset();
    io->counted = {};
    service->budgets.release(room);
  }
  return result;
}

int send_rest(hy_io* io, outgoing_bytes out) {
  hy_service* service = io->service;
  bool stopping = service->core.stop_requested();
  auto deadline = reply_due(header_size + io->reply.size(), stopping);
  share room;
  room.descriptors = 1;
  room.replies = 1;
  room.reply_bytes = io->memory();
  bool loop_ended = false;
  auto progress = clock::now();
  for (;;) {
    // A stop that began meanwhile leaves the rest its grace at most.
    if (!stopping && service->core.stop_requested()) {
      stopping = true;
      deadline = std::min(deadline, clock::now() + stop_grace);
    }
    if (!loop_ended) {
      const handoff::handed result = hand_to_loop(io, out, room, deadline);
      if (result == handoff::handed::yes) return 0;
      loop_ended = result == handoff::handed::loop_ended;
    }
    if (!loop_ended) {
      // Past the budgets, a reply whose reader takes nothing is cut as the
      // loop cuts its own: it must not hold a worker and its memory long.
      if (clock::now() - progress >= stalled_reply) return -1;
      service->budgets.want(room);
      service->core.wake();
    }
    const auto slice = loop_ended ? deadline : std::min(deadline, clock::now() + room_retry);
    if (!common::wait_ready(io->fd, POLLOUT, slice) && clock::now() >= deadline) return -1;
    const std::size_t before = out.left();
    if (common::send_available(io->fd, &out) != 0) return -1;
    if (out.empty()) return 0;
    if (out.left() < before) progress = clock::now();
  }
}

}  // namespace

clock::time_point reply_due(std::size_t size, bool stopping) {
  // A reply is at most 16 MiB and a header: the product fits in 64 bits.
  const auto per_mib = std::chrono::duration_cast<clock::duration>(reply_time_per_mib);
  const clock::duration for_size = per_mib * static_cast<clock::rep>(size) / static_cast<clock::rep>(mib);
  const auto now = clock::now();
  const clock::time_point due = now + reply_time + for_size;
  return stopping ? std::min(due, now + stop_grace) : due;
}

void start_sending(serving_loop& loop, hy_io* io) {
  hy_service* service = loop.service;
  io->source.ready = on_writable;
  io->deadline.due = on_reply_late;
  io->since = clock::now();
  auto due = io->deadline.when;
  // Handed over while the stop began: not here to be capped with the others.
  if (loop.stopping) due = std::min(due, io->since + stop_grace);
  loop.sending.push_back(io);
  service->core.arm(&io->deadline, due);
  if (!service->core.watch(io->conn.get(), EPOLLOUT, &io->source)) end_reply(loop, io);
}

void make_reply_room(serving_loop& loop, const share& wanted) {
  hy_service* service = loop.service;
  const auto now = clock::now();
  share descriptor;
  descriptor.descriptors = 1;
  while (!service->budgets.fits(wanted)) {
    hy_io* stalled = loop.sending.front();
    if (stalled != nullptr && now - stalled->since >= stalled_reply) {
      end_reply(loop, stalled);  // its caller sees it cut short
    } else if (service->budgets.fits(descriptor) || !drop_idlest(loop)) {
      return;  // the handler sends on its own thread meanwhile
    }
  }
}

}  // namespace halyard

extern "C" int hy_reply(hy_io* io) {
  using namespace halyard;
  if (io == nullptr || io->replied || io->fd < 0) return -1;
  io->replied = true;
  put_header(io->reply_header, reply_magic, status_ok, static_cast<std::uint32_t>(io->reply.size()));
  outgoing_bytes out(io->reply_header, header_size, io->reply.data(), io->reply.size());
  if (common::send_available(io->fd, &out) != 0) return -1;
  if (out.empty()) return 0;
  return send_rest(io, out);
}
