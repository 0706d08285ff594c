// A worker: takes a caller straight from the listener and, when its request
// is whole (the usual case), serves it on its own thread; takes the requests
// the loop completed; hands over what cannot be finished now. handoff.h says
// how the workers and the loop meet.
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <thread>

#include "service.h"

namespace halyard {

namespace {

// The first bytes of a caller just accepted, into `scratch`, before anything
// is allocated: a caller that left (a worker's wake-up among them) costs
// nothing. A client writes its request right after connecting, but its
// connect wakes a worker, which may run before it has: on a busy CPU the
// client is the one to let run, so the worker yields to it first, then
// waits arrival_grace at a time, arrival_patience in all. The bytes
// received; 0 when the caller left; -1 when nothing came in time.
ssize_t first_bytes(int fd, char* scratch) {
  clock::time_point give_up{};
  for (;;) {
    const ssize_t got = ::recv(fd, scratch, worker_scratch, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    // A reset: the caller left.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    // The usual case reads no clock.
    const auto now = clock::now();
    if (give_up == clock::time_point{}) {
      give_up = now + arrival_patience;
      (void)sched_yield();
      continue;
    }
    if (now >= give_up) return -1;
    (void)common::wait_ready(fd, POLLIN, std::min(give_up, now + arrival_grace));
  }
}

// Reads the rest of a request whose first bytes came, giving the caller a
// moment until it has sent a scratch buffer's worth; arrival::waiting: the
// loop must finish it.
arrival read_rest(hy_io* io, char* scratch) {
  const int fd = io->conn.get();
  arrival now = receive(fd, io, scratch, worker_scratch, worker_read_limit);
  if (now != arrival::waiting) return now;
  const auto give_up = clock::now() + arrival_patience;
  while (now == arrival::waiting && io->request.arrived() < worker_scratch) {
    const auto until = std::min(give_up, clock::now() + arrival_grace);
    if (!common::wait_ready(fd, POLLIN, until) && clock::now() >= give_up) break;
    now = receive(fd, io, scratch, worker_scratch, worker_read_limit);
  }
  return now;
}

void hand_over(hy_service* service, hy_io* io) {
  switch (service->handoff.hand_over_request(io)) {
    case handoff::handed::yes:
      return;
    case handoff::handed::no_room:
      send_refusal(io->conn.get(), status_refused,
                   "too many requests arriving at once: the service cannot read this one now");
      break;
    case handoff::handed::loop_ended:
      send_refusal(io->conn.get(), status_refused, stopping_reason);
      break;
  }
  delete io;
}

void serve(hy_service* service, unique_fd fd, char* scratch) {
  if (!peer_allowed(fd.get())) {
    send_refusal(fd.get(), status_denied, "access denied");
    return;
  }
  const ssize_t first = first_bytes(fd.get(), scratch);
  if (first == 0) return;
  hy_io* io = new_request(service, std::move(fd));
  if (io == nullptr) return;
  arrival now = arrival::waiting;
  if (first > 0) {
    io->request.feed(scratch, static_cast<std::size_t>(first));
    now = read_rest(io, scratch);
  }
  switch (now) {
    case arrival::complete:
      // hy_stop() came while the request was read: it is not dispatched.
      if (service->core.stop_requested()) {
        send_refusal(io->conn.get(), status_refused, stopping_reason);
        break;
      }
      run_handler(io);
      return;
    case arrival::waiting:
      hand_over(service, io);
      return;
    case arrival::refused:
      send_refusal(io->conn.get(), status_refused, io->request.reason());
      break;
    case arrival::gone:
      break;
  }
  delete io;
}

}  // namespace

bool peer_allowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         (peer.uid == 0 || peer.uid == ::geteuid());
}

hy_io* new_request(hy_service* service, unique_fd fd) {
  hy_io* io = new (std::nothrow) hy_io;
  if (io == nullptr) {
    send_refusal(fd.get(), status_refused, "out of memory");
    return nullptr;
  }
  io->service = service;
  io->conn = std::move(fd);
  io->since = clock::now();
  io->source.context = io;
  io->source.released = [](void* context) { let_go(static_cast<hy_io*>(context)); };
  io->deadline.context = io;
  return io;
}

void run_handler(hy_io* io) {
  io->fd = io->conn.release();
  io->service->handler(io->request.method().c_str(), io, io->fd);
}

void* work(void* argument) {
  auto* service = static_cast<hy_service*>(argument);
  // On the worker's stack, which is callback_stack large.
  char scratch[worker_scratch];
  for (;;) {
    hy_io* waiting = nullptr;
    const handoff::next next = service->handoff.take_or_accept(&waiting);
    if (next == handoff::next::stop) break;
    if (next == handoff::next::waiting_request) {
      // Its descriptor is this worker's now, within the worker's own reserve.
      service->budgets.release(waiting->counted);
      waiting->counted = {};
      run_handler(waiting);
      continue;
    }
    const int fd = ::accept4(service->point.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    service->handoff.left_accept();
    if (fd >= 0) {
      serve(service, unique_fd(fd), scratch);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The loop can free a descriptor by dropping its idlest connection;
      // meanwhile this worker pauses instead of spinning on the listener.
      service->handoff.want_descriptor();
      std::this_thread::sleep_for(out_of_descriptors_pause);
    }
    // EINVAL: the listener was shut down, because the service stops (the
    // hand-off says so next) or because it was bound anew (accept the new one).
  }
  return nullptr;
}

arrival receive(int fd, hy_io* io, char* scratch, std::size_t size, std::size_t limit) {
  request_reader& reader = io->request;
  while (reader.current() == request_reader::more && reader.memory() < limit) {
    std::size_t room_size = 0;
    char* room = reader.room(&room_size);
    if (reader.current() == request_reader::refused) return arrival::refused;
    char* target = room != nullptr ? room : scratch;
    const std::size_t capacity = room != nullptr ? room_size : size;
    const ssize_t got = ::recv(fd, target, capacity, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return arrival::waiting;
    // The peer left before a whole request: nobody is there to tell.
    if (got <= 0) return arrival::gone;
    const auto count = static_cast<std::size_t>(got);
    const request_reader::state now =
        room != nullptr ? reader.received(count) : reader.feed(scratch, count);
    if (now == request_reader::complete) return arrival::complete;
    if (now == request_reader::refused) return arrival::refused;
  }
  if (reader.current() == request_reader::complete) return arrival::complete;
  if (reader.current() == request_reader::refused) return arrival::refused;
  return arrival::waiting;
}

}  // namespace halyard
