// What the loop's side of a service holds for its callers, counted against
// the budgets of bus_limits.h: the one place those counts change.
//
// Two kinds of holding. A reply a handler hands over, and a request waiting
// for a worker, must fit before it is taken (reserve): without room the
// handler sends its reply itself, and the request is refused. What arrives
// on a connection the loop reads has arrived already (charge): the loop then
// drops the connection idle longest while the holdings are over() a budget.
//
// Any thread: a mutex guards the counts. The usual request, which comes
// whole at once and whose reply the socket takes at once, never comes here.
#ifndef PLATFORM_HALYARD_ADMISSION_H
#define PLATFORM_HALYARD_ADMISSION_H

#include <cstddef>
#include <mutex>

namespace halyard {

// What one connection holds, or what a budget allows.
struct share {
  std::size_t descriptors = 0;
  std::size_t reading = 0;        // connections whose request is still arriving
  std::size_t request_bytes = 0;  // the memory those requests hold
  std::size_t waiting_bytes = 0;  // complete requests waiting for a worker
  std::size_t replies = 0;        // replies the loop sends
  std::size_t reply_bytes = 0;
};

class admission {
 public:
  // At hy_start: the descriptors the loop's side may hold, and the workers'
  // room for waiting requests (workers x queue).
  void set_budget(std::size_t descriptors, std::size_t waiting_slots);

  // Adds `s` when all of the holdings then stay within every budget; false,
  // and nothing added, otherwise.
  bool reserve(const share& s);
  // Adds `s` whatever the budgets.
  void charge(const share& s);
  void release(const share& s);
  // Replaces what *held counts with `now` when `now` fits in place of it
  // (reserve() with *held released first, in one step); false otherwise.
  bool exchange(share* held, const share& now);
  // Replaces what *held counts with `now`, whatever the budgets.
  void recount(share* held, const share& now);

  // Whether the holdings are past a budget that the loop keeps by dropping
  // connections it reads: the descriptors, the connections read, their bytes.
  bool over() const;
  // Whether `s` would fit now.
  bool fits(const share& s) const;

  // The room a handler waits for; the loop makes it (the largest asked since
  // it last looked).
  void want(const share& s);
  share take_wanted();

 private:
  bool fits_locked(const share& s) const;

  mutable std::mutex lock_;
  share total_;  // of every share counted now
  share budget_;
  share wanted_;
};

}  // namespace halyard

#endif
