/*
 * Keeps running totals of what the loop's side holds and decides whether more fits. Totals,
 * budgets and wanted room are shares of the same shape, so one table of member pointers drives
 * nearly all the sums and checks. Each public method takes the lock once and does its whole step
 * under it; the helpers expect it held. Until set_budget() runs, every budget is zero and only an
 * empty share fits.
 */
#include "admission.h"

#include <algorithm>

#include "bus_limits.h"

namespace halyard {

namespace {

// Every count of a share, for what is done to each alike.
constexpr std::size_t share::*counts[] = {
    &share::descriptors, &share::reading, &share::request_bytes,
    &share::waiting_bytes, &share::replies, &share::reply_bytes,
};

void add(share* to, const share& s) {
  for (auto count : counts) to->*count += s.*count;
}

void subtract(share* from, const share& s) {
  // The counts are unsigned: taking off more than was added wraps to a huge total.
  for (auto count : counts) from->*count -= s.*count;
}

}  // namespace

void admission::set_budget(std::size_t descriptors, std::size_t waiting_slots) {
  std::lock_guard<std::mutex> hold(lock_);
  budget_.descriptors = descriptors;
  budget_.reading = most_reading;
  budget_.request_bytes = request_bytes_budget;
  budget_.waiting_bytes = waiting_slots * waiting_bytes_per_slot;
  budget_.replies = replies_budget;
  budget_.reply_bytes = reply_bytes_budget;
}

bool admission::fits_locked(const share& s) const {
  for (auto count : counts) {
    // A count that s leaves at zero is skipped, so with reading charged past 4096, a share without
    // reading can still fit.
    if (s.*count > 0 && total_.*count + s.*count > budget_.*count) return false;
  }
  return true;
}

bool admission::reserve(const share& s) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!fits_locked(s)) return false;
  add(&total_, s);
  return true;
}

void admission::charge(const share& s) {
  std::lock_guard<std::mutex> hold(lock_);
  add(&total_, s);
}

void admission::release(const share& s) {
  std::lock_guard<std::mutex> hold(lock_);
  subtract(&total_, s);
}

bool admission::exchange(share* held, const share& now) {
  std::lock_guard<std::mutex> hold(lock_);
  // Taken off first, so at a full descriptor budget one descriptor can still replace one.
  subtract(&total_, *held);
  if (!fits_locked(now)) {
    add(&total_, *held);
    return false;
  }
  add(&total_, now);
  *held = now;
  return true;
}

void admission::recount(share* held, const share& now) {
  std::lock_guard<std::mutex> hold(lock_);
  subtract(&total_, *held);
  add(&total_, now);
  *held = now;
}

bool admission::over() const {
  std::lock_guard<std::mutex> hold(lock_);
  return total_.descriptors > budget_.descriptors || total_.reading > budget_.reading ||
         total_.request_bytes > budget_.request_bytes;
}

bool admission::fits(const share& s) const {
  std::lock_guard<std::mutex> hold(lock_);
  return fits_locked(s);
}

void admission::want(const share& s) {
  std::lock_guard<std::mutex> hold(lock_);
  // Largest per count: wants of (1, 50) and (2, 10) leave (2, 50).
  for (auto count : counts) wanted_.*count = std::max(wanted_.*count, s.*count);
}

share admission::take_wanted() {
  std::lock_guard<std::mutex> hold(lock_);
  const share wanted = wanted_;
  wanted_ = share{};
  return wanted;
}

}  // namespace halyard
