// The test process's own operator new, counting every allocation: for
// bounds on what one piece of work holds, and for a failure (bad_alloc) at
// a chosen allocation. Linked into a test binary, it replaces the global
// operator new of the whole process, libraries included.
#ifndef TESTKIT_ALLOCATIONS_H
#define TESTKIT_ALLOCATIONS_H

#include <cstddef>

namespace allocations {

// Starts counting afresh: count(), largest() and peak_in_use() from now on.
void reset();
// How many allocations were made since reset().
std::size_t count();
// The largest of them, in bytes.
std::size_t largest();
// The n-th allocation since reset() throws std::bad_alloc (0: none does).
void fail_at(std::size_t n);

// What the blocks handed out and not yet freed take, each counted as the C
// library's allocator gives it (its usable size and a header word), and the
// most they took at once since reset(). Blocks made before reset() and freed
// after it count too, so only differences mean something.
long long in_use();
long long peak_in_use();

// The same failure for the calling thread alone: its n-th allocation from
// now on throws (0: none does). Another thread's allocations are not
// counted, so a handler run on a thread of its own fails at the same point
// in each run. When the n-th is made from within a spared library (below),
// the first later one that is not fails instead.
void fail_here_at(std::size_t n);
// Allocations made with a frame of the shared object whose path holds
// `name` on the stack are never failed by fail_here_at (null: none is
// spared): for a library whose own handling of a failure is not under test.
void spare_library(const char* name);
// How many allocations the calling thread made since its last fail_here_at().
std::size_t made_here();

// Runs `work` with the calling thread's n-th allocation failing (0: none);
// returns how many allocations it made.
template <class Work>
std::size_t made_failing_at(std::size_t n, Work&& work) {
  fail_here_at(n);
  work();
  const std::size_t made = made_here();
  fail_here_at(0);
  return made;
}

}  // namespace allocations

#endif
