// Device changes through a netlink socket subscribed to the link group: the
// kernel queues a message on it before the change that caused it returns,
// so once the socket has been drained every change made until then is
// counted. Any message, or an overflow of the socket, counts as a change.
//
// Threads: event_lock guards the socket and the count; a caller that finds
// the lock held waits, so it never reads a count that another thread is
// about to raise for a change it has already drained.
#include "link_events.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "unique_fd.h"

namespace tavrosetup {
namespace {

std::mutex event_lock;
int event_fd = -2;            // guarded by event_lock; -2: not opened yet, -1: cannot be
std::uint64_t generation = 0;  // guarded by event_lock

int open_events() {
  common::unique_fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return -1;
  sockaddr_nl group{};
  group.nl_family = AF_NETLINK;
  group.nl_groups = RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&group), sizeof group) != 0) return -1;
  return fd.release();  // kept for the process's life
}

// Caller holds event_lock. Whether anything arrived (or was lost).
bool drain() {
  bool changed = false;
  char byte;
  for (;;) {
    // Only that a message came matters: MSG_TRUNC drops each one whole.
    const ssize_t n = ::recv(event_fd, &byte, 1, MSG_TRUNC);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {  // messages were dropped: assume a change
      changed = true;
      continue;
    }
    return changed;
  }
}

}  // namespace

std::uint64_t link_generation() {
  std::lock_guard<std::mutex> hold(event_lock);
  if (event_fd == -2) {
    event_fd = open_events();
    return ++generation;
  }
  if (event_fd < 0 || drain()) ++generation;
  return generation;
}

}  // namespace tavrosetup
