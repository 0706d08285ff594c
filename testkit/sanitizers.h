// Which sanitizer the tree is built with. The heaviest tests carry less under
// ThreadSanitizer, which makes every allocation and synchronisation many
// times slower; memory figures mean little under either (shadow memory,
// quarantined blocks).
#ifndef TESTKIT_SANITIZERS_H
#define TESTKIT_SANITIZERS_H

namespace testkit {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool thread_sanitizer = true;
#else
inline constexpr bool thread_sanitizer = false;
#endif
#else
inline constexpr bool thread_sanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitizer = true;
#else
inline constexpr bool address_sanitizer = false;
#endif
#else
inline constexpr bool address_sanitizer = false;
#endif

inline constexpr bool sanitized = thread_sanitizer || address_sanitizer;

}  // namespace testkit

#endif
