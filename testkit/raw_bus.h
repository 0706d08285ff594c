// Talking to a service as a broken or hostile caller would: raw frames on
// raw connections, for the tests and benchmarks that build crowds.
#ifndef TESTKIT_RAW_BUS_H
#define TESTKIT_RAW_BUS_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

// A request frame: magic, method length, body length, method, body.
std::string request_frame(const std::string& method, const std::string& body);

// A blocking connection to `service` in the bus folder (HALYARD_BUS_DIR, else
// "/var/run/halyard"), or -1.
int connect_service(const std::string& service);

// Sends `bytes` on every one of `fds` at once, without blocking, as fast as
// the other end takes them, until each has sent all or was dropped, or
// `limit` passes. `progress(open)` runs after each round, with how many have
// not finished yet. Returns how many were dropped.
int send_from_all(const std::vector<int>& fds, const std::string& bytes,
                  std::chrono::milliseconds limit, const std::function<void(int open)>& progress);

}  // namespace testkit

#endif
