#include "allocations.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<std::size_t> made{0};
std::atomic<std::size_t> largest_made{0};
std::atomic<std::size_t> failing{0};
std::atomic<long long> taken{0};
std::atomic<long long> most_taken{0};

thread_local std::size_t made_on_thread = 0;
thread_local std::size_t failing_on_thread = 0;
thread_local bool failed_on_thread = false;
std::atomic<const char*> spared{nullptr};

// Whether a frame of the stack lies in the shared object named `name`.
bool called_from(const char* name) {
  struct search {
    const char* name;
    bool found;
  } state{name, false};
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* argument) {
        auto* s = static_cast<search*>(argument);
        Dl_info info;
        const auto ip = reinterpret_cast<void*>(_Unwind_GetIP(context));
        if (dladdr(ip, &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, s->name) != nullptr) {
          s->found = true;
          return _URC_END_OF_STACK;
        }
        return _URC_NO_REASON;
      },
      &state);
  return state.found;
}

// Whether the allocation the calling thread makes now is the one to fail.
bool fails_here() {
  ++made_on_thread;
  if (failing_on_thread == 0 || failed_on_thread || made_on_thread < failing_on_thread)
    return false;
  const char* library = spared.load();
  if (library != nullptr && called_from(library)) return false;
  failed_on_thread = true;
  return true;
}

long long cost(void* p) { return static_cast<long long>(malloc_usable_size(p) + sizeof(void*)); }

template <class T>
void raise_to(std::atomic<T>& most, T value) {
  T seen = most.load(std::memory_order_relaxed);
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

namespace allocations {

void reset() {
  made = 0;
  largest_made = 0;
  most_taken = taken.load();
}

std::size_t count() { return made; }

std::size_t largest() { return largest_made; }

void fail_at(std::size_t n) { failing = n; }

long long in_use() { return taken; }

long long peak_in_use() { return most_taken; }

void fail_here_at(std::size_t n) {
  made_on_thread = 0;
  failing_on_thread = n;
  failed_on_thread = false;
}

void spare_library(const char* name) { spared = name; }

std::size_t made_here() { return made_on_thread; }

}  // namespace allocations

void* operator new(std::size_t size) {
  const std::size_t n = ++made;
  raise_to(largest_made, size);
  if (n == failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (fails_here()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  raise_to(most_taken, taken += cost(p));
  return p;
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
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  taken -= cost(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
