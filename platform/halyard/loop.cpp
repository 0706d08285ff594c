// The event loop of a running service: accepts connections, checks each
// peer, reads request frames without blocking under a deadline, and hands
// complete requests to the workers.
//
// Limits: at most max_pending connections are read at once (complete ones
// waiting for a queue slot included); while the queue is full or that cap is
// reached the loop accepts nothing and the kernel's backlog holds the rest.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <new>

#include "service.h"

namespace halyard {

namespace {

using clock = std::chrono::steady_clock;

constexpr auto request_deadline = std::chrono::seconds(5);  // to deliver a whole request
constexpr auto reply_send_timeout = std::chrono::seconds(5);
constexpr auto accept_pause = std::chrono::milliseconds(100);  // after running out of descriptors
constexpr std::size_t max_pending = 64;

// A connection whose request is still arriving.
struct pending {
  unique_fd fd;
  clock::time_point deadline;
  unsigned char header[header_size];
  std::size_t header_got = 0;
  std::unique_ptr<hy_io> io;  // made once the header is known
  std::size_t method_got = 0;
  std::size_t body_got = 0;
  bool watched = false;  // in the epoll set
  std::list<pending>::iterator self;
};

enum class progress { more, complete, dropped };

class loop {
 public:
  explicit loop(hy_service* service) : service_(service) {}
  int run();

 private:
  void accept_some();
  progress read_some(pending* p);
  progress feed(pending* p, const char* data, std::size_t size);
  void refuse(pending* p, const std::string& reason);
  void complete(pending* p);
  void expire();
  void hand_over();
  void set_accepting(bool on);
  int wait_time() const;
  void shut_down();
  int fail();

  hy_service* service_;
  unique_fd poller_;
  std::list<pending> reading_;  // in accept order, so in deadline order
  std::deque<hy_io*> ready_;    // complete, waiting for a queue slot
  bool accepting_ = false;
  clock::time_point paused_until_{};
  char scratch_[65536];
};

// Tags for the two descriptors that are not connections.
char listener_tag, wake_tag;

int loop::run() {
  if (!service_->stop_requested.load()) {
    poller_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!poller_.valid()) return fail();
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &wake_tag;
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.ptr = &listener_tag;
    if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, service_->wake.get(), &wake) != 0 ||
        ::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, service_->point.listener.get(), &listen) != 0) {
      return fail();
    }
    accepting_ = true;
  }
  epoll_event events[64];
  while (!service_->stop_requested.load()) {
    int count = ::epoll_wait(poller_.get(), events, 64, wait_time());
    if (count < 0 && errno != EINTR) return fail();
    // Each connection shows up at most once per batch and is only dropped
    // while its own event is handled, so the pointers stay valid.
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wake_tag) {
        std::uint64_t ignored;
        ssize_t rc = ::read(service_->wake.get(), &ignored, sizeof ignored);
        (void)rc;
      } else if (tag == &listener_tag) {
        accept_some();
      } else {
        auto* p = static_cast<pending*>(tag);
        if (read_some(p) == progress::complete) complete(p);
      }
    }
    expire();
    hand_over();
  }
  shut_down();
  return 0;
}

void loop::accept_some() {
  while (accepting_ && reading_.size() + ready_.size() < max_pending) {
    // Blocking, as the handler gets it; the loop reads with MSG_DONTWAIT.
    int fd = ::accept4(service_->point.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: the backlog waits while we breathe.
        paused_until_ = clock::now() + accept_pause;
        set_accepting(false);
      }
      return;
    }
    unique_fd connection(fd);
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != ::geteuid())) {
      send_refusal(fd, status_denied, "access denied");
      continue;
    }
    reading_.emplace_back();
    pending* p = &reading_.back();
    p->self = std::prev(reading_.end());
    p->fd = std::move(connection);
    p->deadline = clock::now() + request_deadline;
    // The request usually arrived with the connection: no need to wait for it.
    const progress now = read_some(p);
    if (now == progress::complete) {
      complete(p);
      continue;
    }
    if (now == progress::dropped) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = p;
    if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, p->fd.get(), &event) != 0) {
      reading_.erase(p->self);
      continue;
    }
    p->watched = true;
  }
}

progress loop::read_some(pending* p) {
  for (;;) {
    char* target = scratch_;
    std::size_t room = sizeof scratch_;
    // Once the header is known, a large body is read straight into place.
    if (p->io && p->method_got == p->io->method.size()) {
      target = &p->io->body[p->body_got];
      room = p->io->body.size() - p->body_got;
    }
    ssize_t got = ::recv(p->fd.get(), target, room, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return progress::more;
    if (got <= 0) {
      // The peer left before a whole request: nobody is there to tell.
      reading_.erase(p->self);
      return progress::dropped;
    }
    progress now;
    if (target == scratch_) {
      now = feed(p, scratch_, static_cast<std::size_t>(got));
    } else {
      p->body_got += static_cast<std::size_t>(got);
      now = p->body_got == p->io->body.size() ? progress::complete : progress::more;
    }
    if (now != progress::more) return now;
  }
}

progress loop::feed(pending* p, const char* data, std::size_t size) {
  while (size > 0 && p->header_got < header_size) {
    p->header[p->header_got++] = static_cast<unsigned char>(*data++);
    --size;
  }
  if (p->header_got < header_size) return progress::more;
  if (!p->io) {
    std::uint32_t magic, method_length, body_length;
    get_header(p->header, &magic, &method_length, &body_length);
    if (magic != request_magic) {
      refuse(p, "not a request of this bus (bad magic)");
      return progress::dropped;
    }
    if (method_length < 1 || method_length > max_method) {
      refuse(p, "the method name must be 1 to 255 bytes long");
      return progress::dropped;
    }
    if (body_length > max_body) {
      refuse(p, "the body is larger than 1048576 bytes");
      return progress::dropped;
    }
    try {
      p->io = std::make_unique<hy_io>();
      p->io->method.resize(method_length);
      p->io->body.resize(body_length);
    } catch (const std::bad_alloc&) {
      refuse(p, "out of memory");
      return progress::dropped;
    }
  }
  hy_io& io = *p->io;
  std::size_t take = std::min(size, io.method.size() - p->method_got);
  std::memcpy(&io.method[p->method_got], data, take);
  p->method_got += take;
  data += take;
  size -= take;
  take = std::min(size, io.body.size() - p->body_got);
  std::memcpy(&io.body[p->body_got], data, take);
  p->body_got += take;
  // Bytes past the frame are ignored: one request per connection.
  if (p->method_got < io.method.size() || p->body_got < io.body.size()) return progress::more;
  if (io.method.find('\0') != std::string::npos) {
    refuse(p, "the method name holds a NUL byte");
    return progress::dropped;
  }
  return progress::complete;
}

void loop::refuse(pending* p, const std::string& reason) {
  send_refusal(p->fd.get(), status_refused, reason);
  reading_.erase(p->self);
}

void loop::complete(pending* p) {
  // The epoll set must not keep a connection a worker now owns.
  if (p->watched) ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, p->fd.get(), nullptr);
  // The handler writes with plain blocking calls, bounded by a send time-out.
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(reply_send_timeout).count();
  ::setsockopt(p->fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  hy_io* io = p->io.release();
  io->fd = p->fd.release();
  reading_.erase(p->self);
  try {
    ready_.push_back(io);
  } catch (const std::bad_alloc&) {
    ::close(io->fd);
    delete io;
  }
}

void loop::expire() {
  const auto now = clock::now();
  while (!reading_.empty() && reading_.front().deadline <= now) {
    refuse(&reading_.front(), "the request did not arrive in time");
  }
}

void loop::hand_over() {
  bool queue_full;
  bool handed = false;
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    while (!ready_.empty() && service_->queue.size() < service_->queue_slots) {
      service_->queue.push_back(ready_.front());
      ready_.pop_front();
      handed = true;
    }
    queue_full = service_->queue.size() >= service_->queue_slots;
  }
  if (handed) service_->work.notify_all();
  const bool room = reading_.size() + ready_.size() < max_pending;
  set_accepting(!queue_full && room && clock::now() >= paused_until_);
}

void loop::set_accepting(bool on) {
  if (on == accepting_) return;
  epoll_event event{};
  event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  event.data.ptr = &listener_tag;
  if (::epoll_ctl(poller_.get(), EPOLL_CTL_MOD, service_->point.listener.get(), &event) == 0) {
    accepting_ = on;
  }
}

int loop::wait_time() const {
  auto until = clock::time_point::max();
  if (!reading_.empty()) until = reading_.front().deadline;
  if (!accepting_ && paused_until_ > clock::now()) until = std::min(until, paused_until_);
  if (until == clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Ends the service after a system call failed; -1 with that call's errno.
int loop::fail() {
  const int failure = errno;
  shut_down();
  errno = failure;
  return -1;
}

void loop::shut_down() {
  // Connections still being read are closed; complete requests not yet
  // dispatched are told why they will not be served.
  reading_.clear();
  std::deque<hy_io*> undispatched;
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    undispatched.swap(service_->queue);
    service_->closing = true;
  }
  service_->work.notify_all();
  for (auto* waiting : {&undispatched, &ready_}) {
    for (hy_io* io : *waiting) {
      send_refusal(io->fd, status_refused, "the service is stopping");
      ::close(io->fd);
      delete io;
    }
    waiting->clear();
  }
  stop_listening(&service_->point);
}

}  // namespace

int run_loop(hy_service* service) {
  // The scratch buffer is too large for a thread's stack.
  auto serving = std::make_unique<loop>(service);
  return serving->run();
}

}  // namespace halyard
