// Waiting for a condition with a deadline, never for a fixed time.
#ifndef TESTKIT_WAIT_UNTIL_H
#define TESTKIT_WAIT_UNTIL_H

#include <chrono>
#include <functional>

namespace sandbox {

// Polls until `condition` holds or the time runs out; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace sandbox

#endif
