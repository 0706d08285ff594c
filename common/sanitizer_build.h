// Which sanitizer this code is built with, for the few places that must act
// differently under one: ROUTER_ADDRESS_SANITIZER and ROUTER_THREAD_SANITIZER,
// 1 or 0, the same with GCC and clang, which say it differently.
#ifndef COMMON_SANITIZER_BUILD_H
#define COMMON_SANITIZER_BUILD_H

#if defined(__SANITIZE_ADDRESS__)
#define ROUTER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROUTER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef ROUTER_ADDRESS_SANITIZER
#define ROUTER_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define ROUTER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ROUTER_THREAD_SANITIZER 1
#endif
#endif
#ifndef ROUTER_THREAD_SANITIZER
#define ROUTER_THREAD_SANITIZER 0
#endif

#endif
