// The test process's own operator new, counting every allocation: for
// bounds on what one piece of work holds, and for a failure (bad_alloc) at
// a chosen allocation. Linked into a test binary, it replaces the global
// operator new of the whole process, libraries included.
#ifndef TESTKIT_ALLOCATIONS_H
#define TESTKIT_ALLOCATIONS_H

#include <cstddef>

namespace allocations {

// Starts counting afresh: count() and largest() from now on.
void reset();
// How many allocations were made since reset().
std::size_t count();
// The largest of them, in bytes.
std::size_t largest();
// The n-th allocation since reset() throws std::bad_alloc (0: none does).
void fail_at(std::size_t n);

}  // namespace allocations

#endif
