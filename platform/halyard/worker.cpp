// A worker: takes a connection straight from the listener and, when its
// request is whole (the usual case), serves it on its own thread; takes the
// requests the event loop completed; hands over what cannot be finished now.
// service.h says which thread does what.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <thread>

#include "service.h"

namespace halyard {

namespace {

constexpr std::size_t scratch_size = 16384;  // a whole request, mostly
// A client writes its request right after connecting, but a worker woken by
// the connection may look before it has: it allows a moment (each wait, and
// all of them together) before handing the connection to the event loop.
// So an idle connection costs a worker at most `patience`. A request that
// has brought more than a scratch buffer's worth and is still arriving is
// large and coming in pieces: the loop finishes it without that wait.
constexpr auto grace = std::chrono::microseconds(100);
constexpr auto patience = std::chrono::milliseconds(1);
// Nor does a worker read more of one than this: a crowd of large senders
// must not keep the workers from accepting.
constexpr std::size_t worker_read_limit = 262144;
constexpr auto out_of_descriptors_pause = std::chrono::milliseconds(10);

bool peer_allowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         (peer.uid == 0 || peer.uid == ::geteuid());
}

// Waits up to `wait` for bytes on `fd`. True when some arrived (or the peer
// left: the next recv() tells).
bool bytes_within(int fd, clock::duration wait) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  if (ns <= 0) return false;
  timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd ready{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::ppoll(&ready, 1, &limit, nullptr);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// Reads the request of a connection just accepted, giving the client its
// moment. arrival::waiting: the event loop must finish it.
arrival read_request(int fd, request_reader* reader, char* scratch) {
  arrival now = receive(fd, reader, scratch, scratch_size, worker_read_limit);
  if (now != arrival::waiting) return now;  // the usual case: no clock read
  const auto give_up = clock::now() + patience;
  while (now == arrival::waiting && reader->arrived() < scratch_size) {
    const auto left = give_up - clock::now();
    if (!bytes_within(fd, std::min<clock::duration>(grace, left))) break;
    now = receive(fd, reader, scratch, scratch_size, worker_read_limit);
  }
  return now;
}

void run_handler(hy_service* service, pending_request request) {
  // The handler owns the request and the descriptor from here on.
  hy_io* io = request.io.release();
  io->service = service;
  io->fd = request.fd.release();
  service->handler(io->method.c_str(), io, io->fd);
}

void serve(hy_service* service, unique_fd fd, char* scratch) {
  if (!peer_allowed(fd.get())) {
    send_refusal(fd.get(), status_denied, "access denied");
    return;
  }
  request_reader reader;
  arrival now;
  try {
    now = read_request(fd.get(), &reader, scratch);
  } catch (const std::bad_alloc&) {
    send_refusal(fd.get(), status_refused, "out of memory");
    return;
  }
  switch (now) {
    case arrival::complete:
      // hy_stop() came while the request was read: it is not dispatched.
      if (service->stop_requested.load()) {
        send_refusal(fd.get(), status_refused, stopping_reason);
        return;
      }
      run_handler(service, {reader.take(), std::move(fd)});
      return;
    case arrival::waiting: {
      std::unique_ptr<connection> rest;
      try {
        rest = std::make_unique<connection>();
      } catch (const std::bad_alloc&) {
        send_refusal(fd.get(), status_refused, "out of memory");
        return;
      }
      rest->fd = std::move(fd);
      rest->reader = std::move(reader);
      rest->deadline = clock::now() + request_deadline;
      switch (hand_to_loop(service, &rest)) {
        case handed::yes:
          break;
        case handed::no_room:
          send_refusal(rest->fd.get(), status_refused,
                       "too many requests arriving at once: the service cannot read this one now");
          break;
        case handed::loop_ended:
          send_refusal(rest->fd.get(), status_refused, stopping_reason);
          break;
      }
      return;
    }
    case arrival::refused:
      send_refusal(fd.get(), status_refused, reader.reason());
      return;
    case arrival::gone:
      return;
  }
}

// A request the event loop completed, if one waits; false otherwise.
bool take_ready(hy_service* service) {
  if (service->ready_count.load() == 0) return false;
  pending_request request;
  bool was_full = false;
  {
    std::lock_guard<std::mutex> hold(service->lock);
    // After hy_stop() nothing more is dispatched: the loop refuses what waits.
    if (service->stop_requested.load() || service->ready.empty()) return false;
    was_full = service->ready.size() >= service->queue_slots;
    request = std::move(service->ready.front());
    service->ready.pop_front();
    service->ready_count.store(service->ready.size());
    // Its descriptor is this worker's now, within the worker's own reserve.
    --service->descriptors_held;
  }
  // The loop holds what it completed while `ready` was full: a slot is free.
  if (was_full) ring(service->loop_bell);
  run_handler(service, std::move(request));
  return true;
}

}  // namespace

void* work(void* argument) {
  auto* service = static_cast<hy_service*>(argument);
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[scratch_size]);
  if (!scratch) return nullptr;
  while (!service->stop_requested.load()) {
    // Announced before `ready` is looked at: the loop, which fills `ready`
    // before it looks at `accepting`, then either sees this worker waiting
    // and wakes it, or this worker sees what the loop added.
    service->accepting.fetch_add(1);
    if (take_ready(service)) {
      service->accepting.fetch_sub(1);
      continue;
    }
    const int fd = ::accept4(service->point.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    service->accepting.fetch_sub(1);
    if (fd >= 0) {
      serve(service, unique_fd(fd), scratch.get());
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The loop can free a descriptor by dropping its idlest connection;
      // meanwhile this worker pauses instead of spinning on the listener.
      service->shed_wanted.store(true);
      ring(service->loop_bell);
      std::this_thread::sleep_for(out_of_descriptors_pause);
    }
    // EINVAL: the listener was shut down, because the service stops (the
    // loop above ends) or because it was laid down anew (accept the new one).
  }
  return nullptr;
}

arrival receive(int fd, request_reader* reader, char* scratch, std::size_t size,
                std::size_t limit) {
  while (reader->memory() < limit) {
    std::size_t room_size = 0;
    char* room = reader->room(&room_size);
    if (reader->current() == request_reader::refused) return arrival::refused;
    char* target = room != nullptr ? room : scratch;
    const std::size_t capacity = room != nullptr ? room_size : size;
    const ssize_t got = ::recv(fd, target, capacity, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return arrival::waiting;
    // The peer left before a whole request: nobody is there to tell.
    if (got <= 0) return arrival::gone;
    const auto count = static_cast<std::size_t>(got);
    const request_reader::state now =
        room != nullptr ? reader->received(count) : reader->feed(scratch, count);
    if (now == request_reader::complete) return arrival::complete;
    if (now == request_reader::refused) return arrival::refused;
  }
  return arrival::waiting;
}

}  // namespace halyard
