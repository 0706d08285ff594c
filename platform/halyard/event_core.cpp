/*
 * Serves descriptors, deadlines and wake-ups from other threads on one thread, using epoll for
 * readiness, an eventfd for wake-ups and a binary min-heap of timer pointers for deadlines. Each
 * pass of run() sleeps no longer than the soonest deadline allows, then calls ready sources, the
 * owner's woken() and stopped(), due timers and last the releases of retired sources. Timers and
 * sources belong to the caller and are only linked here, so they must stay at one address while
 * armed, watched or waiting for release.
 */
#include "event_core.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cassert>
#include <cerrno>
#include <new>

#include "file_io.h"

namespace halyard {

namespace {

// The tag of the wake-up's events; every other tag is an event_source.
char wake_tag;

}  // namespace

int event_core::open() {
  set_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!set_.valid() || !wake_.valid()) return -1;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &wake_tag;
  return ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
}

int event_core::reserve_timers(std::size_t most) {
  try {
    heap_.reserve(most);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

bool event_core::watch(int fd, std::uint32_t events, event_source* source) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = source;
  return ::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

void event_core::unwatch(int fd) {
  // A duplicate of the descriptor may stay open elsewhere (a handler's), so
  // closing this one alone would not take it out of the set.
  (void)::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void event_core::retire(event_source* source) {
  // The list runs through the sources themselves, so retiring allocates nothing, but linking one
  // twice would tie the list into a loop.
  if (source->retired) return;
  source->retired = true;
  source->next_retired = retired_;
  retired_ = source;
}

void event_core::place(std::size_t slot, timer* t) {
  heap_[slot] = t;
  t->slot = slot;
}

void event_core::sift_up(std::size_t slot) {
  timer* t = heap_[slot];
  while (slot > 0) {
    const std::size_t parent = (slot - 1) / 2;
    if (heap_[parent]->when <= t->when) break;
    place(slot, heap_[parent]);
    slot = parent;
  }
  place(slot, t);
}

void event_core::sift_down(std::size_t slot) {
  timer* t = heap_[slot];
  for (;;) {
    std::size_t child = 2 * slot + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() && heap_[child + 1]->when < heap_[child]->when) ++child;
    if (t->when <= heap_[child]->when) break;
    place(slot, heap_[child]);
    slot = child;
  }
  place(slot, t);
}

void event_core::arm(timer* t, clock::time_point when) {
  if (t->armed()) {
    // Compared before the old deadline is overwritten: a sooner timer can only move towards the
    // root, a later one only away from it.
    const bool sooner = when < t->when;
    t->when = when;
    if (sooner) {
      sift_up(t->slot);
    } else {
      sift_down(t->slot);
    }
    return;
  }
  // Within the reserved capacity: never reallocates.
  assert(heap_.size() < heap_.capacity());
  t->when = when;
  heap_.push_back(t);
  sift_up(heap_.size() - 1);
}

void event_core::disarm(timer* t) {
  if (!t->armed()) return;
  const std::size_t slot = t->slot;
  timer* last = heap_.back();
  heap_.pop_back();
  t->slot = timer::not_armed;
  if (last == t) return;
  place(slot, last);
  // The last timer may come from another branch, so it may be sooner than its new parent or later
  // than its children; at most one of the two sifts moves it.
  sift_up(slot);
  sift_down(last->slot);
}

void event_core::wake() {
  const std::uint64_t one = 1;
  (void)common::write_some(wake_.get(), &one, sizeof one);
}

void event_core::request_stop() {
  // Set before the wake-up, so that the pass it causes finds the flag.
  stop_requested_.store(true);
  wake();
}

int event_core::wait_ms() const {
  if (heap_.empty()) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the deadline. The cap
  // keeps the value within an int; waking early merely starts another wait.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(heap_.front()->when - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000000));
}

void event_core::run_due_timers() {
  const auto now = clock::now();
  while (!heap_.empty() && heap_.front()->when <= now) {
    timer* t = heap_.front();
    // Disarmed first, so that the callback may arm the same timer again.
    disarm(t);
    t->due(t->context);
  }
}

void event_core::release_retired() {
  while (event_source* source = retired_) {
    // Unlinked before the call, so that released() may free the source.
    retired_ = source->next_retired;
    source->released(source->context);
  }
}

int event_core::run(const owner& o) {
  epoll_event events[64];
  quit_ = false;
  while (!quit_) {
    const int count = ::epoll_wait(set_.get(), events, 64, wait_ms());
    if (count < 0 && errno != EINTR) {
      const int failure = errno;
      release_retired();
      errno = failure;
      return -1;
    }
    bool woken = false;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.ptr == &wake_tag) {
        woken = true;
        continue;
      }
      auto* source = static_cast<event_source*>(events[i].data.ptr);
      // An earlier callback in this batch may have retired this source.
      if (!source->retired) source->ready(source->context, events[i].events);
    }
    if (woken) {
      // Drained before woken() runs, so a wake() that comes meanwhile leaves the eventfd readable
      // and brings another pass.
      std::uint64_t ignored;
      (void)common::read_some(wake_.get(), &ignored, sizeof ignored);
      o.woken(o.context);
    }
    if (stop_requested_.load() && !stop_seen_) {
      stop_seen_ = true;
      o.stopped(o.context);
    }
    run_due_timers();
    release_retired();
  }
  return 0;
}

}  // namespace halyard
