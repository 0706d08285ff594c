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

#include "file_at_path.h"
#include "file_io.h"
#include "service.h"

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

// Empty once nothing is left at `path`; else why the path cannot be ours
// (*live: a server accepts on it).
std::string clear_stale_socket(const std::string& path, bool* live) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::string() : reason("cannot examine " + path);
  }
  if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
  unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return reason("cannot make a socket");
  if (connect_unix(probe.get(), path) == 0) {
    *live = true;
    return "the service is already running";
  }
  if (errno != ECONNREFUSED) return reason("cannot tell whether " + path + " is in use");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return reason("cannot remove " + path);
  return {};
}

// Opens the name's lock file and takes its lock. *held_elsewhere: another
// server holds it.
std::string take_name(const std::string& lock_path, unique_fd* lock, bool* held_elsewhere) {
  unique_fd fd = common::open_file(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.valid()) return reason("cannot open " + lock_path);
  if (common::lock_file(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    *held_elsewhere = errno == EWOULDBLOCK;
    return *held_elsewhere ? "the service is already running" : reason("cannot lock " + lock_path);
  }
  *lock = std::move(fd);
  return {};
}

// Whether `path` is the file open at `fd`.
bool same_file(const std::string& path, int fd) {
  common::file_id open;
  return common::file_of(fd, &open) && common::still_at_path(path, open);
}

// Binds and listens on `path`, which must be free; records what was bound.
std::string listen_at(const std::string& path, unique_fd* listener, common::file_id* bound) {
  // Blocking: the workers wait in accept(), which wakes one of them per caller.
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return reason("cannot make a socket");
  const sockaddr_un address = unix_address(path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return reason("cannot bind " + path);
  }
  // Not listening yet, so nobody connects while the mode is still the umask's.
  const common::file_id made = common::file_at(path);
  if (made == common::file_id{} || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    const std::string why = reason("cannot set up " + path);
    ::unlink(path.c_str());
    return why;
  }
  *listener = std::move(fd);
  *bound = made;
  return {};
}

// The bus folder checked, the name taken, the socket path free: empty, else why not.
std::string claim(endpoint* point, bool* held_elsewhere) {
  const std::string dir = point->path.substr(0, point->path.rfind('/'));
  std::string why = check_folder(dir);
  if (!why.empty()) return why;
  // A lock we hold whose file is still in place stays ours.
  if (!point->lock.valid() || !same_file(point->lock_path, point->lock.get())) {
    point->lock.reset();
    why = take_name(point->lock_path, &point->lock, held_elsewhere);
    if (!why.empty()) return why;
  }
  // A live socket under a name whose lock is ours is another server's.
  return clear_stale_socket(point->path, held_elsewhere);
}

}  // namespace

std::string open_endpoint(const std::string& name, endpoint* out) {
  std::string why = check_service_name(name);
  if (!why.empty()) return why;
  const std::string dir = bus_dir();
  if (dir.empty()) return "HALYARD_BUS_DIR is not an absolute path";
  endpoint point;
  point.path = socket_path(dir, name);
  if (point.path.empty()) return "the socket path under " + dir + " is too long";
  point.lock_path = dir + "/." + name + ".lock";
  bool held_elsewhere = false;
  why = claim(&point, &held_elsewhere);
  if (why.empty()) why = listen_at(point.path, &point.listener, &point.bound);
  if (!why.empty()) return why;
  *out = std::move(point);
  return {};
}

bool endpoint_intact(const endpoint& point) {
  return !point.path.empty() && common::still_at_path(point.path, point.bound);
}

std::string bind_endpoint_again(endpoint* point, bool* held_elsewhere) {
  *held_elsewhere = false;
  std::string why = claim(point, held_elsewhere);
  unique_fd fresh;
  common::file_id bound;
  if (why.empty()) why = listen_at(point->path, &fresh, &bound);
  if (!why.empty()) {
    return "its socket " + point->path + " is gone and cannot be bound again: " + why;
  }
  // The workers' descriptor number now names the new socket; shutting the
  // old one down wakes those waiting in its accept(), and they accept anew.
  unique_fd old(::fcntl(point->listener.get(), F_DUPFD_CLOEXEC, 0));
  if (!old.valid() || ::dup3(fresh.get(), point->listener.get(), O_CLOEXEC) < 0) {
    why = reason("cannot take the new socket into use");
    ::unlink(point->path.c_str());
    return why;
  }
  ::shutdown(old.get(), SHUT_RDWR);
  point->bound = bound;
  return {};
}

void stop_listening(endpoint* point) {
  if (point->listener.valid() && !point->path.empty()) {
    // Only the socket this service bound is its to remove: another server
    // may have laid its own down under the name since.
    if (endpoint_intact(*point)) ::unlink(point->path.c_str());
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
