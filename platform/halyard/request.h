// One caller's request and its reply, from accept to the last byte sent.
// The handler sees it as the request object (hy_io); while the bus holds the
// connection (reading it, keeping it for a worker, sending the reply from
// the loop) the bookkeeping below is the bus's. It is the one object a
// connection costs, so moving it between the workers and the loop never
// allocates.
#ifndef PLATFORM_HALYARD_REQUEST_H
#define PLATFORM_HALYARD_REQUEST_H

#include <atomic>
#include <string>

#include "admission.h"
#include "event_core.h"
#include "halyard.h"
#include "halyard_internal.h"
#include "intrusive_list.h"

struct hy_io {
  hy_service* service = nullptr;
  halyard::request_reader request;
  std::string reply;
  int fd = -1;  // the handler's descriptor, from its call on; it closes it
  bool replied = false;
  // The handler, and the loop while it sends the reply: the last to let go
  // frees it.
  std::atomic<int> owners{1};

  // ---- the bus's, while it holds the connection
  halyard::unique_fd conn;  // its own descriptor (a duplicate, for a reply)
  halyard::share counted;   // what it holds of the budgets
  // Reading: when bytes last came. Waiting: since when it waits for a
  // worker. Sending: when its reader last took bytes.
  halyard::clock::time_point since;
  bool handed_reply = false;  // handed over: a reply to send, not a request
  halyard::list_hook<hy_io> hook;  // on the one list that holds it
  halyard::event_source source;
  halyard::timer deadline;
  unsigned char reply_header[halyard::header_size];
  halyard::outgoing_bytes rest;  // what the loop has still to send

  // What it costs the service while the bus holds it.
  std::size_t memory() const { return sizeof(hy_io) + request.memory() + reply.capacity(); }
};

static_assert(sizeof(hy_io) <= halyard::request_object_size,
              "a waiting request's room counts its request object");

namespace halyard {

using io_list = intrusive_list<hy_io, &hy_io::hook>;

// Lets go of the caller's hold on `io` (hy_io_free, or the loop's own once
// its reply is sent); the last hold frees it.
inline void let_go(hy_io* io) {
  if (io->owners.fetch_sub(1) == 1) delete io;
}

}  // namespace halyard

#endif
