// Which sanitizer the tree is built with. The heaviest tests carry less under
// ThreadSanitizer, which makes every allocation and synchronisation many
// times slower; memory figures mean little under either (shadow memory,
// quarantined blocks).
#ifndef TESTKIT_SANITIZERS_H
#define TESTKIT_SANITIZERS_H

#include "sanitizer_build.h"

namespace testkit {

inline constexpr bool thread_sanitizer = ROUTER_THREAD_SANITIZER != 0;
inline constexpr bool address_sanitizer = ROUTER_ADDRESS_SANITIZER != 0;
inline constexpr bool sanitized = thread_sanitizer || address_sanitizer;

}  // namespace testkit

#endif
