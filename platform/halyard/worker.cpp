// A worker: takes a connection straight from the listener and, when its
// request is whole (the usual case), serves it on its own thread; takes the
// requests the event loop completed; hands over what cannot be finished now.
// service.h says which thread does what.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "service.h"

namespace halyard {

namespace {

constexpr std::size_t scratch_size = 16384;  // a whole request, mostly
constexpr auto out_of_descriptors_pause = std::chrono::milliseconds(10);

char listener_tag, ready_tag, stop_tag;

bool peer_allowed(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         (peer.uid == 0 || peer.uid == ::geteuid());
}

// Runs the handler, which owns the request and the descriptor from here on.
void run_handler(hy_service* service, hy_io* io) {
  service->handler(io->method.c_str(), io, io->fd);
}

void serve_new(hy_service* service, char* scratch) {
  accepted got = accept_one(service, scratch, scratch_size);
  switch (got.what) {
    case accepted::complete: {
      std::unique_ptr<hy_io> io = got.reader.take();
      // hy_stop() came while the request was read: it is not dispatched.
      if (service->stop_requested.load()) {
        send_refusal(got.fd.get(), status_refused, "the service is stopping");
        return;
      }
      io->service = service;
      io->fd = got.fd.release();
      run_handler(service, io.release());
      return;
    }
    case accepted::waiting: {
      auto rest = std::make_unique<connection>();
      rest->fd = std::move(got.fd);
      rest->reader = std::move(got.reader);
      rest->deadline = clock::now() + request_deadline;
      if (!hand_to_loop(service, &rest)) {
        send_refusal(rest->fd.get(), status_refused, "the service is stopping");
      }
      return;
    }
    case accepted::exhausted:
      // The loop can free a descriptor by dropping its idlest connection;
      // meanwhile this worker pauses instead of spinning on the listener.
      service->shed_wanted.store(true);
      ring(service->loop_bell);
      wait_ready(service->stop.get(), POLLIN, clock::now() + out_of_descriptors_pause);
      return;
    case accepted::none:
    case accepted::settled:
      return;
  }
}

void take_ready(hy_service* service) {
  std::uint64_t count;
  if (::read(service->ready_bell.get(), &count, sizeof count) != sizeof count) return;
  hy_io* io = nullptr;
  bool was_full = false;
  {
    std::lock_guard<std::mutex> hold(service->lock);
    // After hy_stop() nothing more is dispatched: the loop refuses what waits.
    if (service->stop_requested.load() || service->ready.empty()) return;
    was_full = service->ready.size() >= service->queue_slots;
    io = service->ready.front();
    service->ready.pop_front();
  }
  // The loop holds what it completed while `ready` was full: a slot is free.
  if (was_full) ring(service->loop_bell);
  run_handler(service, io);
}

}  // namespace

int make_worker_set(hy_service* service) {
  unique_fd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set.valid()) return -1;
  struct {
    int fd;
    std::uint32_t events;
    void* tag;
  } const members[] = {
      {service->point.listener.get(), EPOLLIN | EPOLLEXCLUSIVE, &listener_tag},
      {service->ready_bell.get(), EPOLLIN | EPOLLEXCLUSIVE, &ready_tag},
      {service->stop.get(), EPOLLIN, &stop_tag},
  };
  for (const auto& member : members) {
    epoll_event event{};
    event.events = member.events;
    event.data.ptr = member.tag;
    if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, member.fd, &event) != 0) return -1;
  }
  return set.release();
}

void work(hy_service* service, int index) {
  const int set = service->worker_sets[static_cast<std::size_t>(index)].get();
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[scratch_size]);
  if (!scratch) return;
  while (!service->stop_requested.load()) {
    // One event at a time: what else is ready is reported again next time,
    // and another waiting worker is offered it meanwhile.
    epoll_event event{};
    const int count = ::epoll_wait(set, &event, 1, -1);
    if (count < 0 && errno != EINTR) return;
    if (count <= 0 || service->stop_requested.load()) continue;
    if (event.data.ptr == &ready_tag) {
      take_ready(service);
    } else if (event.data.ptr == &listener_tag) {
      serve_new(service, scratch.get());
    }
  }
}

accepted accept_one(hy_service* service, char* scratch, std::size_t size) {
  accepted got;
  int fd;
  do {
    // Blocking, as the handler gets it; it is read with MSG_DONTWAIT.
    fd = ::accept4(service->point.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      got.what = accepted::exhausted;
    }
    return got;  // EAGAIN: another thread took it; EINVAL: shut down
  }
  got.fd.reset(fd);
  got.what = accepted::settled;
  if (!peer_allowed(fd)) {
    send_refusal(fd, status_denied, "access denied");
    return got;
  }
  try {
    switch (receive(fd, &got.reader, scratch, size)) {
      case arrival::complete:
        got.what = accepted::complete;
        break;
      case arrival::waiting:
        got.what = accepted::waiting;
        break;
      case arrival::refused:
        send_refusal(fd, status_refused, got.reader.reason());
        break;
      case arrival::gone:
        break;
    }
  } catch (const std::bad_alloc&) {
    send_refusal(fd, status_refused, "out of memory");
    got.what = accepted::settled;
  }
  return got;
}

arrival receive(int fd, request_reader* reader, char* scratch, std::size_t size) {
  for (;;) {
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
}

}  // namespace halyard
