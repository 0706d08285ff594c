// The request object's calls, but hy_reply (replies.cpp).
#include <new>

#include "service.h"

extern "C" {

char* hy_io_read(hy_io* io, int* length) {
  if (io == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  std::string& body = io->request.body();
  if (length != nullptr) *length = static_cast<int>(body.size());
  // The caller gets the request's own bytes, not a copy; for an empty body this points at the
  // terminating NUL, not null.
  return &body[0];
}

int hy_io_realloc(hy_io* io, int size) {
  // After hy_reply the reply is the bus's to send.
  if (io == nullptr || io->replied || size < 0 || static_cast<unsigned>(size) > halyard::max_reply) {
    return -1;
  }
  const auto wanted = static_cast<std::size_t>(size);
  if (wanted == 0) {
    // Swapping with a temporary gives the memory back, which clear() need not do.
    std::string().swap(io->reply);
    return 0;
  }
  try {
    // A smaller size cuts text already written; a larger one only reserves room, so the reply's
    // length stays.
    if (io->reply.size() > wanted) io->reply.resize(wanted);
    io->reply.reserve(wanted);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int hy_io_write(hy_io* io, const char* text, int length) {
  if (io == nullptr || io->replied || length < 0 || (text == nullptr && length > 0)) return 0;
  const auto count = static_cast<std::size_t>(length);
  // Text that does not fit is refused whole: with 10 bytes left, 11 add nothing.
  if (count > halyard::max_reply - io->reply.size()) return 0;
  try {
    io->reply.append(text, count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

void hy_io_free(hy_io* io) {
  if (io != nullptr) halyard::let_go(io);
}

}  // extern "C"
