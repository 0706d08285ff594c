// Talking to a service as a broken or hostile caller would: raw frames on
// raw connections, for the tests and benchmarks that build crowds.
#ifndef TESTKIT_RAW_BUS_H
#define TESTKIT_RAW_BUS_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace testkit {

// A request frame: magic, method length, body length, method, body.
std::string request_frame(const std::string& method, const std::string& body);

// The socket path of `service` in the bus folder (HALYARD_BUS_DIR, else
// "/var/run/halyard").
std::string service_socket_path(const std::string& service);

// A blocking connection to `service` at that path, or -1.
int connect_service(const std::string& service);

// Callers that each send the same bytes (a frame, or part of one) on a
// connection of their own, all at once.
struct crowd {
  std::string bytes;
  std::vector<common::unique_fd> fds;
  std::vector<std::size_t> sent;  // how much of `bytes` each has sent
};

// `count` callers of `service`, each writing what the socket takes of `bytes`
// right after it has connected, as a caller does. Empty `fds` when a
// connection failed.
void connect_crowd(crowd* out, const std::string& service, int count, const std::string& bytes);

// Idle callers of `service`, connected as fast as `threads` threads can,
// `each` per thread: each sends the start of a header and no more. Their
// descriptors, for the caller to close.
std::vector<int> connect_idle_callers(const std::string& service, int threads, int each);

// Sends the rest of their bytes for all of them at once, without blocking, as
// fast as the other end takes them, until each has sent all or was dropped,
// or `limit` passes. `progress(open)` runs after each round, with how many
// have not finished yet. Returns how many were dropped.
int send_rest(crowd* callers, std::chrono::milliseconds limit,
              const std::function<void(int open)>& progress);

}  // namespace testkit

#endif
