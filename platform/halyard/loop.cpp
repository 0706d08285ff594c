// The event loop of a running service: it finishes what a worker could not
// finish at once, without blocking and under deadlines.
//
// - Requests still arriving: all are read at once, up to max_reading (the
//   descriptor limit lowers it). At that bound the connection idle longest
//   is dropped to make room; nothing else waits for it. Each request must be
//   whole 5 s after accept.
// - Complete requests go to the workers through `ready` (workers * queue
//   slots); what the loop completes while it is full waits in `held_`.
// - Replies the socket could not take at once, handed over by hy_reply():
//   sent as the client reads, until done or their deadline.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "service.h"

namespace halyard {

namespace {

class loop {
 public:
  explicit loop(hy_service* service) : service_(service) {}
  ~loop();
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;

  int run();

 private:
  void take_mail();
  void on_reading(connection* c);
  void on_sending(connection* c);
  bool watch(connection* c, std::uint32_t events);
  void add(std::unique_ptr<connection> item);
  void to_workers(std::unique_ptr<hy_io> io, unique_fd fd);
  void fill_ready();
  void wake_workers(std::size_t count);
  void drop(connection* c);
  void refuse(connection* c, const char* reason);
  bool shed_idlest();
  void expire();
  int wait_time() const;
  void begin_stop();
  bool finished();
  int fail();

  hy_service* service_;
  unique_fd set_;
  std::multimap<clock::time_point, connection*> timers_;  // every connection, by deadline
  std::list<connection*> idle_;  // connections being read, the one idle longest first
  std::deque<hy_io*> held_;      // complete, waiting for a slot in `ready`
  bool stopping_ = false;
  char scratch_[65536];
};

// Tags for the descriptors that are not connections.
char bell_tag, stop_tag;

loop::~loop() {
  for (auto& [deadline, c] : timers_) {
    if (c->watched) ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    delete c;
  }
}

int loop::run() {
  set_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!set_.valid()) return fail();
  epoll_event bell{};
  bell.events = EPOLLIN;
  bell.data.ptr = &bell_tag;
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.ptr = &stop_tag;
  if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, service_->loop_bell.get(), &bell) != 0 ||
      ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, service_->stop.get(), &stop) != 0) {
    return fail();
  }
  epoll_event events[64];
  for (;;) {
    const int count = ::epoll_wait(set_.get(), events, 64, wait_time());
    if (count < 0 && errno != EINTR) return fail();
    bool mail = false;
    // A connection is dropped only while its own event is handled, and shows
    // up at most once per batch, so the pointers stay valid; the rest waits
    // until the batch is done.
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &bell_tag) {
        mail = true;
      } else if (tag != &stop_tag) {
        auto* c = static_cast<connection*>(tag);
        if (c->sending) {
          on_sending(c);
        } else {
          on_reading(c);
        }
      }
    }
    if (service_->stop_requested.load()) begin_stop();
    if (mail) take_mail();
    if (service_->shed_wanted.exchange(false)) shed_idlest();
    expire();
    if (stopping_ && finished()) return 0;
  }
}

void loop::take_mail() {
  std::uint64_t ignored;
  ssize_t rc = ::read(service_->loop_bell.get(), &ignored, sizeof ignored);
  (void)rc;
  fill_ready();
  std::vector<std::unique_ptr<connection>> mail;
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    mail.swap(service_->inbox);
  }
  for (auto& item : mail) {
    if (stopping_ && !item->sending) {
      send_refusal(item->fd.get(), status_refused, "the service is stopping");
      continue;
    }
    add(std::move(item));
  }
}

bool loop::watch(connection* c, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = c;
  c->watched = ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, c->fd.get(), &event) == 0;
  return c->watched;
}

void loop::add(std::unique_ptr<connection> item) {
  if (!item->sending && idle_.size() >= service_->max_reading) shed_idlest();
  connection* c = item.get();
  try {
    c->timer = timers_.emplace(c->deadline, c);
  } catch (const std::bad_alloc&) {
    return;  // closes it
  }
  if (!c->sending) {
    try {
      c->idle = idle_.insert(idle_.end(), c);
    } catch (const std::bad_alloc&) {
      timers_.erase(c->timer);
      return;
    }
  }
  item.release();
  if (!watch(c, c->sending ? EPOLLOUT : EPOLLIN)) drop(c);
}

void loop::on_reading(connection* c) {
  arrival now;
  try {
    now = receive(c->fd.get(), &c->reader, scratch_, sizeof scratch_);
  } catch (const std::bad_alloc&) {
    refuse(c, "out of memory");
    return;
  }
  switch (now) {
    case arrival::complete: {
      std::unique_ptr<hy_io> io = c->reader.take();
      unique_fd fd = std::move(c->fd);
      // The epoll set must not keep a connection a worker will own.
      ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
      c->watched = false;
      drop(c);
      to_workers(std::move(io), std::move(fd));
      return;
    }
    case arrival::refused:
      refuse(c, c->reader.reason());
      return;
    case arrival::gone:
      drop(c);
      return;
    case arrival::waiting:
      idle_.splice(idle_.end(), idle_, c->idle);  // no longer the idlest
      return;
  }
}

void loop::on_sending(connection* c) {
  if (send_some(c->fd.get(), &c->rest) != 0 || c->rest.empty()) drop(c);
}

void loop::to_workers(std::unique_ptr<hy_io> io, unique_fd fd) {
  if (stopping_) {
    send_refusal(fd.get(), status_refused, "the service is stopping");
    return;
  }
  io->service = service_;
  io->fd = fd.release();
  try {
    held_.push_back(io.get());
  } catch (const std::bad_alloc&) {
    ::close(io->fd);
    return;
  }
  io.release();
  fill_ready();
}

void loop::fill_ready() {
  std::size_t handed = 0;
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    while (!held_.empty() && service_->ready.size() < service_->queue_slots) {
      service_->ready.push_back(held_.front());
      held_.pop_front();
      ++handed;
    }
    service_->ready_count.store(service_->ready.size());
  }
  // Looked at after `ready` was filled: see work().
  if (handed > 0) wake_workers(std::min<std::size_t>(handed, service_->accepting.load()));
}

void loop::wake_workers(std::size_t count) {
  // A worker waiting in accept() wakes for a connection: an empty one of
  // ours, which it drops before it looks at `ready`.
  for (std::size_t i = 0; i < count; ++i) {
    unique_fd bell(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!bell.valid() || connect_unix(bell.get(), service_->point.path) != 0) return;
  }
}

void loop::drop(connection* c) {
  // A reply's descriptor is a duplicate of one the handler may still hold
  // open: only an explicit removal takes it out of the epoll set.
  if (c->watched) ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
  timers_.erase(c->timer);
  if (!c->sending) idle_.erase(c->idle);
  delete c;
}

void loop::refuse(connection* c, const char* reason) {
  send_refusal(c->fd.get(), status_refused, reason);
  drop(c);
}

bool loop::shed_idlest() {
  if (idle_.empty()) return false;
  refuse(idle_.front(), "too many requests arriving at once: this one was idle the longest");
  return true;
}

void loop::expire() {
  const auto now = clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    connection* c = timers_.begin()->second;
    // A reply past its deadline is cut: the client sees it cut short.
    if (c->sending) {
      drop(c);
    } else {
      refuse(c, "the request did not arrive in time");
    }
  }
}

int loop::wait_time() const {
  auto until = clock::time_point::max();
  if (!timers_.empty()) until = timers_.begin()->first;
  if (until == clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

void loop::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  // The stop bell stays readable: it must not keep waking the loop.
  ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, service_->stop.get(), nullptr);
  // Ends every worker's accept(); callers already in the backlog hear why
  // they will not be served.
  stop_listening(&service_->point);
  for (;;) {
    const int fd = ::accept4(service_->point.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
    if (fd < 0) break;
    unique_fd caller(fd);
    send_refusal(fd, status_refused, "the service is stopping");
  }
  // Complete requests not yet dispatched are told why they will not be
  // served; connections still being read are closed.
  std::deque<hy_io*> undispatched;
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    undispatched.swap(service_->ready);
    service_->ready_count.store(0);
  }
  for (auto* waiting : {&undispatched, &held_}) {
    for (hy_io* io : *waiting) {
      send_refusal(io->fd, status_refused, "the service is stopping");
      ::close(io->fd);
      delete io;
    }
    waiting->clear();
  }
  while (!idle_.empty()) drop(idle_.front());
  // What is left are replies being sent: each gets stop_grace at most.
  const auto cap = clock::now() + stop_grace;
  while (!timers_.empty() && std::prev(timers_.end())->first > cap) {
    auto node = timers_.extract(std::prev(timers_.end()));
    connection* c = node.mapped();
    node.key() = cap;
    c->deadline = cap;
    c->timer = timers_.insert(std::move(node));
  }
}

bool loop::finished() {
  // Replies still being sent keep the loop going until each is done or cut.
  // Mail that came meanwhile is taken here: a request in it is refused at
  // once and leaves nothing to wait for, so waiting for events after it
  // would wait for ever.
  for (;;) {
    if (!timers_.empty()) return false;
    {
      std::lock_guard<std::mutex> hold(service_->lock);
      if (service_->inbox.empty()) {
        service_->loop_ended = true;
        return true;
      }
    }
    take_mail();
  }
}

// Ends the service after a system call failed; -1 with that call's errno.
int loop::fail() {
  const int failure = errno;
  begin_stop();
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    service_->loop_ended = true;
    service_->inbox.clear();
  }
  errno = failure;
  return -1;
}

}  // namespace

bool hand_to_loop(hy_service* service, std::unique_ptr<connection>* item) {
  try {
    std::lock_guard<std::mutex> hold(service->lock);
    if (service->loop_ended) return false;
    service->inbox.push_back(std::move(*item));
  } catch (const std::bad_alloc&) {
    return false;
  }
  ring(service->loop_bell);
  return true;
}

int run_loop(hy_service* service) {
  // The scratch buffer is too large for a thread's stack.
  std::unique_ptr<loop> serving;
  try {
    serving = std::make_unique<loop>(service);
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> hold(service->lock);
    service->loop_ended = true;
    errno = ENOMEM;
    return -1;
  }
  return serving->run();
}

}  // namespace halyard
