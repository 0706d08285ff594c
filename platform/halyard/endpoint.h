// A service's listening socket and the lock that makes its name ours.
#ifndef PLATFORM_HALYARD_ENDPOINT_H
#define PLATFORM_HALYARD_ENDPOINT_H

#include <string>

#include "halyard_internal.h"

namespace halyard {

struct endpoint {
  std::string path;    // the socket's path
  unique_fd listener;  // non-blocking, listening
  unique_fd lock;      // holds the service name's lock
};

// Checks the bus folder, takes the name and listens on its socket. Empty on
// success, else one line saying why not.
std::string open_endpoint(const std::string& name, endpoint* out);

// Removes the socket and stops listening; the name stays ours.
void stop_listening(endpoint* point);

// stop_listening(), then gives the name up.
void close_endpoint(endpoint* point);

}  // namespace halyard

#endif
