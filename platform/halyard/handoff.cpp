/*
 * Moves work between the worker threads and the event loop, with one mutex over both lists, the
 * idle count and the takeover state. Work reaches the loop through handed_, which take_handed
 * empties in one go; complete requests come back through waiting_, which take_or_accept pops. Each
 * accept answer must be paired with one left_accept, or the idle count stays too high and no
 * takeover is ever asked for.
 */
#include "handoff.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace halyard {

handoff::next handoff::take_or_accept(hy_io** io) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stopping_) return next::stop;
  if (hy_io* first = waiting_.pop_front()) {
    *io = first;
    return next::waiting_request;
  }
  ++idle_;
  return next::accept;
}

void handoff::left_accept() {
  bool ask = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    --idle_;
    // Going from off to asked lets one worker ask; those that leave accept() after it find asked
    // or on and wake nobody.
    if (idle_ == 0 && takeover_ == takeover::off && !stopping_) {
      takeover_ = takeover::asked;
      ask = true;
    }
  }
  if (ask) loop_->wake();
}

handoff::handed handoff::hand_over_request(hy_io* io) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    const std::size_t bytes = io->memory();
    // With no bytes handed over, a request of any size fits, so one larger than handover_bytes
    // goes through alone instead of never. Stopping and the loop's end count as room too, so that
    // a waiting worker gives up at once.
    const auto room = [this, bytes] {
      return loop_ended_ || stopping_ ||
             (requests_handed_ < handover_connections &&
              (bytes_handed_ == 0 || bytes_handed_ + bytes <= handover_bytes));
    };
    if (!room()) {
      // The loop must be awake to empty handed_; wait_for releases lock_ meanwhile, so that it
      // can.
      loop_->wake();
      if (!taken_.wait_for(hold, handover_patience, room)) return handed::no_room;
    }
    if (loop_ended_ || stopping_) return handed::loop_ended;
    io->handed_reply = false;
    handed_.push_back(io);
    ++requests_handed_;
    bytes_handed_ += bytes;
  }
  loop_->wake();
  return handed::yes;
}

handoff::handed handoff::hand_over_reply(hy_io* io) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Unlike a request, a reply is still taken while stopping_ is set, and it counts towards
    // neither limit.
    if (loop_ended_) return handed::loop_ended;
    io->handed_reply = true;
    handed_.push_back(io);
  }
  loop_->wake();
  return handed::yes;
}

void handoff::want_descriptor() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    descriptor_wanted_ = true;
  }
  loop_->wake();
}

void handoff::take_handed(io_list* into) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    into->take_all(handed_);
    requests_handed_ = 0;
    bytes_handed_ = 0;
  }
  taken_.notify_all();
}

bool handoff::add_waiting(hy_io* io, clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  io->since = now;
  waiting_.push_back(io);
  return idle_ > 0;
}

bool handoff::worker_to_wake() const {
  std::lock_guard<std::mutex> hold(lock_);
  return !waiting_.empty() && idle_ > 0;
}

clock::time_point handoff::take_expired(clock::time_point now, io_list* into) {
  std::lock_guard<std::mutex> hold(lock_);
  // Requests are appended as they begin to wait, so the front is due first and the first one not
  // yet due ends the search.
  while (hy_io* first = waiting_.front()) {
    const clock::time_point due = first->since + worker_wait;
    if (due > now) return due;
    waiting_.remove(first);
    into->push_back(first);
  }
  return clock::time_point::max();
}

bool handoff::take_descriptor_wanted() {
  std::lock_guard<std::mutex> hold(lock_);
  const bool wanted = descriptor_wanted_;
  descriptor_wanted_ = false;
  return wanted;
}

bool handoff::takeover_asked() const {
  std::lock_guard<std::mutex> hold(lock_);
  return takeover_ == takeover::asked;
}

bool handoff::begin_takeover() {
  std::lock_guard<std::mutex> hold(lock_);
  // Falls back to off when a worker is idle, so that a later left_accept can ask again.
  takeover_ = idle_ == 0 && !stopping_ ? takeover::on : takeover::off;
  return takeover_ == takeover::on;
}

int handoff::accept_for_workers(int listener) {
  std::lock_guard<std::mutex> hold(lock_);
  if (idle_ > 0 || stopping_) {
    takeover_ = takeover::off;
    errno = ECANCELED;
    return -1;
  }
  // Ready when the loop looked, but a worker idle then may have taken the
  // caller since: asked again with no worker in accept().
  pollfd waiting{listener, POLLIN, 0};
  if (::poll(&waiting, 1, 0) <= 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void handoff::end_takeover() {
  std::lock_guard<std::mutex> hold(lock_);
  // A worker may have asked again since the loop decided to end it: that
  // ask stands, or no one would take callers over while all are busy.
  if (takeover_ == takeover::on) takeover_ = takeover::off;
}

void handoff::stop(io_list* waiting, io_list* handed_over) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    waiting->take_all(waiting_);
    handed_over->take_all(handed_);
    requests_handed_ = 0;
    bytes_handed_ = 0;
  }
  taken_.notify_all();
}

bool handoff::stopping() const {
  std::lock_guard<std::mutex> hold(lock_);
  return stopping_;
}

bool handoff::end_loop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Checked and set under one lock, so no hand-over can slip in between and stay on a list
    // nobody empties.
    if (!handed_.empty()) return false;
    loop_ended_ = true;
  }
  taken_.notify_all();
  return true;
}

}  // namespace halyard
