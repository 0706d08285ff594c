// The request object a handler gets, and the reply it sends.
#include <fcntl.h>
#include <poll.h>

#include <climits>
#include <cstring>
#include <new>

#include "service.h"

namespace halyard {

clock::time_point reply_due(std::size_t size, bool stopping) {
  // A reply is at most 16 MiB and a header: the product fits in 64 bits.
  const auto per_mib = std::chrono::duration_cast<clock::duration>(reply_time_per_mib);
  const clock::duration for_size = per_mib * static_cast<clock::rep>(size) / 1048576;
  const auto now = clock::now();
  const clock::time_point due = now + reply_time + for_size;
  return stopping ? std::min(due, now + stop_grace) : due;
}

namespace {

// While there is no room for a reply in the loop's budgets, the handler
// sends it itself and asks again this often.
constexpr auto room_retry = std::chrono::milliseconds(20);

// Hands what is left of the reply to the event loop, which sends it as the
// client reads.
handed hand_over(hy_io* io, const unsigned char* header, const outgoing_bytes& left,
                 clock::time_point deadline) {
  if (io->service == nullptr) return handed::loop_ended;
  try {
    auto c = std::make_unique<connection>();
    // Our own descriptor: the handler closes its own once hy_reply returns.
    c->fd.reset(::fcntl(io->fd, F_DUPFD_CLOEXEC, 0));
    if (!c->fd.valid()) return handed::no_room;
    c->sending = true;
    c->deadline = deadline;
    std::memcpy(c->header, header, header_size);
    c->reply.swap(io->reply);
    // The same bytes, now in the connection's own storage.
    c->rest.data[0] = reinterpret_cast<const char*>(c->header) + (header_size - left.size[0]);
    c->rest.size[0] = left.size[0];
    c->rest.data[1] = c->reply.data() + (c->reply.size() - left.size[1]);
    c->rest.size[1] = left.size[1];
    const handed result = hand_to_loop(io->service, &c);
    if (result != handed::yes) io->reply.swap(c->reply);
    return result;
  } catch (const std::bad_alloc&) {
    return handed::no_room;
  }
}

}  // namespace

}  // namespace halyard

extern "C" {

char* hy_io_read(hy_io* io, int* length) {
  if (io == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = static_cast<int>(io->body.size());
  return io->body.data();
}

int hy_io_realloc(hy_io* io, int size) {
  if (io == nullptr || size < 0 || static_cast<unsigned>(size) > halyard::max_reply) return -1;
  const auto wanted = static_cast<std::size_t>(size);
  try {
    if (wanted == 0) {
      io->reply.clear();
      io->reply.shrink_to_fit();
      return 0;
    }
    if (io->reply.size() > wanted) io->reply.resize(wanted);
    io->reply.reserve(wanted);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int hy_io_write(hy_io* io, const char* text, int length) {
  if (io == nullptr || length < 0 || (text == nullptr && length > 0)) return 0;
  const auto count = static_cast<std::size_t>(length);
  if (count > halyard::max_reply - io->reply.size()) return 0;
  try {
    io->reply.append(text, count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int hy_reply(hy_io* io) {
  using namespace halyard;
  if (io == nullptr || io->replied || io->fd < 0) return -1;
  io->replied = true;
  unsigned char header[header_size];
  put_header(header, reply_magic, status_ok, static_cast<std::uint32_t>(io->reply.size()));
  outgoing_bytes out(header, sizeof header, io->reply.data(), io->reply.size());
  // What the socket cannot take now, the event loop sends, within its
  // budgets; without room there, this thread sends it under the same
  // deadline, asking for room as it goes.
  if (send_some(io->fd, &out) != 0) return -1;
  if (out.empty()) return 0;
  const auto stopping = [io] { return io->service != nullptr && io->service->stop_requested.load(); };
  bool capped = stopping();
  auto deadline = reply_due(sizeof header + io->reply.size(), capped);
  bool loop_ended = false;
  auto progress = clock::now();
  for (;;) {
    // A stop that began meanwhile leaves the rest its grace at most.
    if (!capped && stopping()) {
      deadline = std::min(deadline, clock::now() + stop_grace);
      capped = true;
    }
    if (!loop_ended) {
      const handed result = hand_over(io, header, out, deadline);
      if (result == handed::yes) return 0;
      loop_ended = result == handed::loop_ended;
      // The reply went to the hand-over and back: find its rest anew.
      out.data[1] = io->reply.data() + (io->reply.size() - out.size[1]);
    }
    if (!loop_ended) {
      // Past the budgets, a reply whose reader takes nothing is cut as the
      // loop cuts its own: it must not hold a worker and its memory long.
      if (clock::now() - progress >= stalled_reply) return -1;
      // The loop makes room for the largest reply that waits for it.
      const std::size_t wanted = header_size + io->reply.size();
      auto& room = io->service->reply_room_wanted;
      std::size_t seen = room.load();
      while (seen < wanted && !room.compare_exchange_weak(seen, wanted)) {
      }
      ring(io->service->loop_bell);
    }
    const auto slice = loop_ended ? deadline : std::min(deadline, clock::now() + room_retry);
    if (!wait_ready(io->fd, POLLOUT, slice) && clock::now() >= deadline) return -1;
    const std::size_t before = out.size[0] + out.size[1];
    if (send_some(io->fd, &out) != 0) return -1;
    if (out.empty()) return 0;
    if (out.size[0] + out.size[1] < before) progress = clock::now();
  }
}

void hy_io_free(hy_io* io) { delete io; }

}  // extern "C"
