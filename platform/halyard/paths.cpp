// Where the bus lives and which names a service may have.
#include <sys/un.h>

#include <cstdlib>

#include "halyard_internal.h"

namespace halyard {

std::string bus_dir() {
  const char* dir = std::getenv("HALYARD_BUS_DIR");
  if (dir == nullptr || *dir == '\0') return "/var/run/halyard";
  if (*dir != '/') return {};
  return dir;
}

std::string check_service_name(const std::string& name) {
  // A name is one plain entry of the bus folder: it must never pick another
  // path, and dot names are the bus's own (lock files).
  if (name.empty()) return "the service name is empty";
  if (name.size() > max_service_name) return "the service name is longer than 64 bytes";
  if (name.find('/') != std::string::npos) return "the service name holds a '/'";
  if (name.find('\0') != std::string::npos) return "the service name holds a NUL byte";
  if (name[0] == '.') return "the service name starts with '.'";
  return {};
}

std::string socket_path(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return path;
}

}  // namespace halyard
