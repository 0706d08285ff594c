// A service's place on the bus: the folder check, the lock that makes the
// name ours, and the listening socket.
//
// The lock (flock on "<folder>/.<name>.lock", held for the service's life)
// settles a race between two servers starting under one name; the connect
// test then tells a live socket from one left by a dead server.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halyard_internal.h"

namespace halyard {

namespace {

std::string reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Empty when the folder exists (made when missing) and only root or we may
// write to it; else why not.
std::string check_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return reason("cannot create " + dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return reason("cannot examine " + dir);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return dir + " is writable by group or others";
  return {};
}

// Empty once nothing is left at `path`; else why the path cannot be ours.
std::string clear_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : reason("cannot examine " + path);
  }
  if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
  unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return reason("cannot make a socket");
  if (connect_unix(probe.get(), path) == 0) return "the service is already running";
  if (errno != ECONNREFUSED) return reason("cannot tell whether " + path + " is in use");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return reason("cannot remove " + path);
  return {};
}

}  // namespace

std::string open_endpoint(const std::string& name, endpoint* out) {
  std::string why = check_service_name(name);
  if (!why.empty()) return why;
  const std::string dir = bus_dir();
  if (dir.empty()) return "HALYARD_BUS_DIR is not an absolute path";
  const std::string path = socket_path(dir, name);
  if (path.empty()) return "the socket path under " + dir + " is too long";
  why = check_folder(dir);
  if (!why.empty()) return why;

  const std::string lock_path = dir + "/." + name + ".lock";
  unique_fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return reason("cannot open " + lock_path);
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return errno == EWOULDBLOCK ? "the service is already running" : reason("cannot lock " + lock_path);
  }
  why = clear_stale_socket(path);
  if (!why.empty()) return why;

  // Blocking: the workers wait in accept(), which wakes one of them per caller.
  unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return reason("cannot make a socket");
  const sockaddr_un address = unix_address(path);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return reason("cannot bind " + path);
  }
  // Not listening yet, so nobody connects while the mode is still the umask's.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
    why = reason("cannot set up " + path);
    ::unlink(path.c_str());
    return why;
  }
  out->path = path;
  out->listener = std::move(listener);
  out->lock = std::move(lock);
  return {};
}

void stop_listening(endpoint* point) {
  // Only while we still hold the lock is the path ours to remove.
  if (point->listener.valid() && !point->path.empty()) {
    ::unlink(point->path.c_str());
    ::shutdown(point->listener.get(), SHUT_RDWR);
    point->path.clear();
  }
}

void close_endpoint(endpoint* point) {
  stop_listening(point);
  point->listener.reset();
  point->lock.reset();
}

}  // namespace halyard
