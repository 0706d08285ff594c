/*
 * Polls a condition every 10 ms against a monotonic clock.
 */
#include "wait_until.h"

#include <thread>

namespace sandbox {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // One last check, since the condition may have come true after the previous one.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace sandbox
