// The request object a handler gets, and the reply it sends.
#include <climits>
#include <new>

#include "halyard_internal.h"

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
  if (io == nullptr || io->replied || io->fd < 0) return -1;
  io->replied = true;
  unsigned char header[halyard::header_size];
  halyard::put_header(header, halyard::reply_magic, halyard::status_ok,
                      static_cast<std::uint32_t>(io->reply.size()));
  const void* pieces[] = {header, io->reply.data()};
  const std::size_t sizes[] = {sizeof header, io->reply.size()};
  // The descriptor carries a send time-out (service.cpp): a client that
  // never reads fails this call instead of holding the worker.
  return halyard::send_all(io->fd, pieces, sizes, 2);
}

void hy_io_free(hy_io* io) { delete io; }

}  // extern "C"
