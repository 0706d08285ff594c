// The event loop of a running service: it finishes what a worker could not
// finish at once, without blocking, under deadlines and within budgets.
//
// - Requests still arriving: all are read at once. Their bytes, with those
//   of complete requests waiting for a slot, stay within
//   request_bytes_budget, and the descriptors the loop's side holds within
//   the service's descriptor_budget (at most 4096 connections read): past
//   either, the connection idle longest is dropped, with a reason, to make
//   room. Each request must be whole 5 s after accept.
// - Complete requests go to the workers through `ready` (workers * queue
//   slots); what the loop completes while it is full waits in `held_`.
// - Replies the socket could not take at once, handed over by hy_reply()
//   within the reply budgets: sent as the client reads, until done or their
//   deadline. A handler that finds no room asks for it; the loop then cuts
//   the reply whose reader has taken nothing for longest, once that has
//   lasted stalled_reply.
// - Every few seconds, whether the service's socket is still where it was
//   bound (endpoint.cpp): one removed with its folder is laid down again.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "file_io.h"
#include "service.h"

namespace halyard {

namespace {

constexpr std::size_t most_reading = 4096;
constexpr auto endpoint_check = std::chrono::seconds(2);
// How long a worker waits for the loop to take what was handed over before
// it refuses the request it read.
constexpr auto mail_patience = std::chrono::milliseconds(100);
// Requests still arriving that the loop has not taken yet, at most: they
// hold descriptors past its budget until it takes them and drops the
// idlest, and the spare descriptors must cover them, or a crowd of idle
// connections accepted faster than the loop takes them would leave the
// handlers none.
constexpr std::size_t inbox_connections = 8;
constexpr const char* idlest_dropped =
    "too many requests arriving at once: this one was idle the longest";

std::size_t bytes_of(const pending_request& request) {
  return request.io->method.size() + request.io->body.size();
}

// Room in the loop's budgets for a reply of `bytes`. Caller holds the lock.
bool reply_room(const hy_service& service, std::size_t bytes) {
  return service.replies_held < replies_budget &&
         service.reply_bytes_held + bytes <= reply_bytes_budget &&
         service.descriptors_held < service.descriptor_budget;
}

class loop {
 public:
  explicit loop(hy_service* service) : service_(service) {}
  loop(const loop&) = delete;
  loop& operator=(const loop&) = delete;

  int run();

 private:
  void take_mail();
  void on_reading(connection* c);
  void on_sending(connection* c);
  bool watch(connection* c, std::uint32_t events);
  void add(std::unique_ptr<connection> item);
  std::list<connection*>& kind_of(const connection* c) { return c->sending ? sending_ : reading_; }
  void to_workers(pending_request request);
  void fill_ready();
  void wake_workers(std::size_t count);
  void remove(connection* c);
  void give_back(const connection* c);
  void drop(connection* c) {
    give_back(c);
    remove(c);
  }
  // Without a reason: it was the idlest, dropped for a budget.
  void refuse(connection* c, const char* reason = idlest_dropped);
  void refuse(pending_request& request, const char* reason, bool held);
  bool descriptors_over_budget();
  void keep_budgets();
  void make_reply_room(std::size_t wanted);
  void expire();
  int wait_time() const;
  void check_endpoint();
  void begin_stop();
  bool finished();
  int fail();

  hy_service* service_;
  unique_fd set_;
  std::list<std::unique_ptr<connection>> owned_;  // every connection of the loop
  std::list<std::unique_ptr<connection>> dropped_;  // until the batch is done
  std::multimap<clock::time_point, connection*> timers_;  // every connection, by deadline
  std::list<connection*> reading_;  // requests arriving, the one idle longest first
  std::list<connection*> sending_;  // replies, the one whose reader took nothing longest first
  std::deque<pending_request> held_;  // complete, waiting for a slot in `ready`
  std::size_t request_bytes_ = 0;     // of reading_ and held_
  clock::time_point next_check_ = clock::now() + endpoint_check;
  bool endpoint_lost_ = false;  // its socket is gone and could not be laid down yet
  bool stopping_ = false;
  char scratch_[65536];
};

// Tags for the descriptors that are not connections.
char bell_tag, stop_tag;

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
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &bell_tag) {
        mail = true;
      } else if (tag != &stop_tag) {
        auto* c = static_cast<connection*>(tag);
        if (c->dropped) continue;  // earlier in this batch
        if (c->sending) {
          on_sending(c);
        } else {
          on_reading(c);
        }
        // Mail is taken between events, so what workers hand over waits
        // little and the room it may take stays small.
        if (service_->mail_waiting.load()) take_mail();
      }
    }
    if (service_->stop_requested.load()) begin_stop();
    if (mail) take_mail();
    // A worker out of descriptors: the idlest connection makes room.
    if (service_->shed_wanted.exchange(false) && !reading_.empty()) refuse(reading_.front());
    if (const std::size_t wanted = service_->reply_room_wanted.exchange(0)) make_reply_room(wanted);
    expire();
    if (!stopping_ && clock::now() >= next_check_) check_endpoint();
    if (stopping_ && finished()) return 0;
    // Events of the batch above may have named what was dropped since.
    dropped_.clear();
  }
}

void loop::take_mail() {
  std::uint64_t ignored;
  (void)common::read_some(service_->loop_bell.get(), &ignored, sizeof ignored);
  fill_ready();
  std::vector<std::unique_ptr<connection>> mail;
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    mail.swap(service_->inbox);
    service_->inbox_request_bytes = 0;
    service_->mail_waiting.store(false);
  }
  service_->mail_taken.notify_all();
  for (auto& item : mail) {
    if (stopping_ && !item->sending) {
      send_refusal(item->fd.get(), status_refused, stopping_reason);
      give_back(item.get());
      continue;
    }
    // A reply handed over while the stop began was not here to be given
    // stop_grace with the others.
    if (stopping_) item->deadline = std::min(item->deadline, clock::now() + stop_grace);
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
  connection* c = item.get();
  try {
    // A list keeps its promise: when the insert fails, `item` still owns c.
    c->owner = owned_.insert(owned_.end(), std::move(item));
  } catch (const std::bad_alloc&) {
    give_back(c);
    return;
  }
  try {
    c->timer = timers_.emplace(c->deadline, c);
    try {
      c->idle = kind_of(c).insert(kind_of(c).end(), c);
    } catch (const std::bad_alloc&) {
      timers_.erase(c->timer);
      throw;
    }
  } catch (const std::bad_alloc&) {
    give_back(c);
    owned_.erase(c->owner);
    return;
  }
  if (c->sending) {
    c->progress = clock::now();
  } else {
    c->counted = c->reader.memory();
    request_bytes_ += c->counted;
  }
  if (!watch(c, c->sending ? EPOLLOUT : EPOLLIN)) {
    drop(c);
    return;
  }
  keep_budgets();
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
      pending_request request{c->reader.take(), std::move(c->fd)};
      // The epoll set must not keep a connection a worker will own.
      ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, request.fd.get(), nullptr);
      c->watched = false;
      // The descriptor stays counted: it waits with the request.
      request_bytes_ -= c->counted;
      remove(c);
      to_workers(std::move(request));
      return;
    }
    case arrival::refused:
      refuse(c, c->reader.reason());
      return;
    case arrival::gone:
      drop(c);
      return;
    case arrival::waiting: {
      reading_.splice(reading_.end(), reading_, c->idle);  // no longer the idlest
      const std::size_t held = c->reader.memory();
      request_bytes_ += held - c->counted;
      c->counted = held;
      keep_budgets();
      return;
    }
  }
}

void loop::on_sending(connection* c) {
  const std::size_t before = c->rest.size[0] + c->rest.size[1];
  if (send_some(c->fd.get(), &c->rest) != 0 || c->rest.empty()) {
    drop(c);
    return;
  }
  if (c->rest.size[0] + c->rest.size[1] < before) {
    c->progress = clock::now();
    sending_.splice(sending_.end(), sending_, c->idle);
  }
}

void loop::to_workers(pending_request request) {
  if (stopping_) {
    refuse(request, stopping_reason, false);
    return;
  }
  request.io->service = service_;
  const std::size_t bytes = bytes_of(request);
  try {
    held_.push_back(std::move(request));
  } catch (const std::bad_alloc&) {
    refuse(request, "out of memory", false);
    return;
  }
  request_bytes_ += bytes;
  fill_ready();
}

void loop::fill_ready() {
  std::size_t handed = 0;
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    while (!held_.empty() && service_->ready.size() < service_->queue_slots) {
      request_bytes_ -= bytes_of(held_.front());
      service_->ready.push_back(std::move(held_.front()));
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

// Takes `c` out of the loop, closes it and frees what it held; the budgets
// are the caller's. The rest of it lives until the batch of events that
// may still name it has been handled.
void loop::remove(connection* c) {
  // A reply's descriptor is a duplicate of one the handler may still hold
  // open: only an explicit removal takes it out of the epoll set.
  if (c->watched) ::epoll_ctl(set_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
  timers_.erase(c->timer);
  kind_of(c).erase(c->idle);
  c->dropped = true;
  c->fd.reset();
  c->reader.clear();
  std::string().swap(c->reply);
  dropped_.splice(dropped_.end(), owned_, c->owner);  // never allocates
}

// What `c` took of the budgets goes back.
void loop::give_back(const connection* c) {
  if (!c->sending) request_bytes_ -= c->counted;
  std::lock_guard<std::mutex> hold(service_->lock);
  --service_->descriptors_held;
  if (c->sending) {
    service_->reply_bytes_held -= c->counted;
    --service_->replies_held;
  }
}

void loop::refuse(connection* c, const char* reason) {
  send_refusal(c->fd.get(), status_refused, reason);
  drop(c);
}

// A complete request that will not be served; `held`: it is one of held_'s.
void loop::refuse(pending_request& request, const char* reason, bool held) {
  send_refusal(request.fd.get(), status_refused, reason);
  if (held) request_bytes_ -= bytes_of(request);
  request.fd.reset();
  std::lock_guard<std::mutex> hold(service_->lock);
  --service_->descriptors_held;
}

bool loop::descriptors_over_budget() {
  std::lock_guard<std::mutex> hold(service_->lock);
  return service_->descriptors_held > service_->descriptor_budget;
}

// Past a budget, the requests idle longest make room.
void loop::keep_budgets() {
  while (!reading_.empty() && (request_bytes_ > request_bytes_budget ||
                               reading_.size() > most_reading || descriptors_over_budget())) {
    refuse(reading_.front());
  }
}

void loop::make_reply_room(std::size_t wanted) {
  const auto now = clock::now();
  for (;;) {
    bool descriptors_full;
    {
      std::lock_guard<std::mutex> hold(service_->lock);
      if (reply_room(*service_, wanted)) return;
      descriptors_full = service_->descriptors_held >= service_->descriptor_budget;
    }
    if (!sending_.empty() && now - sending_.front()->progress >= stalled_reply) {
      drop(sending_.front());  // its client sees it cut short
    } else if (descriptors_full && !reading_.empty()) {
      refuse(reading_.front());
    } else {
      return;  // the handler sends on its own thread meanwhile
    }
  }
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
  auto until = stopping_ ? clock::time_point::max() : next_check_;
  if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
  if (until == clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

void loop::check_endpoint() {
  next_check_ = clock::now() + endpoint_check;
  if (endpoint_intact(service_->point)) return;
  bool held_elsewhere = false;
  const std::string why = relay_endpoint(&service_->point, &held_elsewhere);
  if (why.empty()) {
    endpoint_lost_ = false;
    return;
  }
  // Said once; tried again at every check.
  if (!endpoint_lost_ || held_elsewhere) complain(service_->name, why);
  endpoint_lost_ = true;
  // The name has one server: this one ends as if hy_stop() had been called.
  if (held_elsewhere) begin_stop();
}

void loop::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  // Also when the loop itself ends the service: workers then leave accept().
  service_->stop_requested.store(true);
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
    send_refusal(fd, status_refused, stopping_reason);
  }
  // Complete requests not yet dispatched are told why they will not be
  // served; connections still being read are closed.
  std::deque<pending_request> undispatched;
  {
    std::lock_guard<std::mutex> hold(service_->lock);
    undispatched.swap(service_->ready);
    service_->ready_count.store(0);
  }
  for (pending_request& request : undispatched) refuse(request, stopping_reason, false);
  for (pending_request& request : held_) refuse(request, stopping_reason, true);
  held_.clear();
  while (!reading_.empty()) drop(reading_.front());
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
        service_->mail_taken.notify_all();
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
  service_->mail_taken.notify_all();
  errno = failure;
  return -1;
}

}  // namespace

handed hand_to_loop(hy_service* service, std::unique_ptr<connection>* item) {
  connection& c = **item;
  try {
    std::unique_lock<std::mutex> hold(service->lock);
    if (c.sending) {
      if (service->loop_ended) return handed::loop_ended;
      const std::size_t bytes = header_size + c.reply.size();
      if (!reply_room(*service, bytes)) return handed::no_room;
      c.counted = bytes;
    } else {
      // The loop makes room for requests arriving, but workers may read
      // faster than it takes them: what it has not taken yet stays within
      // one body's worth and inbox_connections, and a worker waits a moment
      // for it to be taken.
      const auto room = [&] {
        if (service->loop_ended) return true;
        if (service->inbox.size() >= inbox_connections) return false;
        return service->inbox_request_bytes == 0 ||
               service->inbox_request_bytes + c.reader.memory() <= max_body;
      };
      if (!room()) {
        ring(service->loop_bell);
        if (!service->mail_taken.wait_for(hold, mail_patience, room)) return handed::no_room;
      }
      if (service->loop_ended) return handed::loop_ended;
    }
    service->inbox.push_back(std::move(*item));
    ++service->descriptors_held;
    if (c.sending) {
      service->reply_bytes_held += c.counted;
      ++service->replies_held;
    } else {
      service->inbox_request_bytes += c.reader.memory();
    }
    service->mail_waiting.store(true);
  } catch (const std::bad_alloc&) {
    return handed::no_room;
  }
  ring(service->loop_bell);
  return handed::yes;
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
