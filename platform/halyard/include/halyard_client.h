// The client side of the service bus: one call is one connection, one
// request, one reply. Used by hyctl, the tests and the benchmarks.
#ifndef PLATFORM_HALYARD_CLIENT_H
#define PLATFORM_HALYARD_CLIENT_H

#include <string>
#include <vector>

// hy_call's result; hyctl exits with the same number.
enum hy_call_status {
  HY_CALL_OK = 0,
  HY_CALL_BAD_ARGUMENT = 1,  // invalid service name; nothing was sent
  HY_CALL_NOT_RUNNING = 2,   // no live service under that name
  HY_CALL_ACCESS = 3,        // the socket or the service refused this caller
  HY_CALL_REFUSED = 4,       // the bus refused the request (malformed, too large, stopping)
  HY_CALL_NO_REPLY = 5,      // the connection ended before any reply
  HY_CALL_CUT_SHORT = 6,     // the reply ended before the length its header gave
  HY_CALL_TIMED_OUT = 7,     // no complete reply within the time limit
  HY_CALL_FAILED = 8,        // any other failure (the error says which)
};

// Sends `method` and `body` to `service` and waits for its reply. On
// HY_CALL_OK *reply holds the reply's bytes; otherwise *error holds one line
// saying why (for HY_CALL_REFUSED and HY_CALL_ACCESS, the bus's own reason).
// `timeout_ms` bounds the whole call; 0 or less: no limit. `reply` and
// `error` may be null.
int hy_call(const std::string& service, const std::string& method, const std::string& body,
            std::string* reply, std::string* error, int timeout_ms);

// The names of the services in the bus folder that accept a connection from
// this caller, sorted.
std::vector<std::string> hy_list();

// The same into *names, and whether it is the whole answer: HY_CALL_OK, or
// *error says why not: HY_CALL_NOT_RUNNING (there is no bus folder),
// HY_CALL_ACCESS (the folder cannot be read, or services refused this
// caller: *names holds the others), HY_CALL_BAD_ARGUMENT (HALYARD_BUS_DIR
// is not an absolute path) or HY_CALL_FAILED. `error` may be null.
int hy_list(std::vector<std::string>* names, std::string* error);

#endif
