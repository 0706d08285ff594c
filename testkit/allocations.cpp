#include "allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> made{0};
std::atomic<std::size_t> largest_made{0};
std::atomic<std::size_t> failing{0};

}  // namespace

namespace allocations {

void reset() {
  made = 0;
  largest_made = 0;
}

std::size_t count() { return made; }

std::size_t largest() { return largest_made; }

void fail_at(std::size_t n) { failing = n; }

}  // namespace allocations

void* operator new(std::size_t size) {
  const std::size_t n = ++made;
  std::size_t seen = largest_made.load(std::memory_order_relaxed);
  while (size > seen && !largest_made.compare_exchange_weak(seen, size)) {
  }
  if (n == failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The form that returns null instead: the same allocation, so that it is
// counted, fails where the others do, and pairs with the delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// What the operator new above took from malloc goes back to free: the
// compiler cannot see that they pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
