// The server's request frame reader, fed as the worker and the event loop
// feed it. A complete request must be exactly the frame's method and body; a
// refusal must say why and stay a refusal.
#include <cstdlib>
#include <cstring>
#include <string>

#include "halyard_internal.h"
#include "pieces.h"

namespace {

std::uint32_t word(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halyard::request_reader;
  fuzz::pieces input(data, size);
  request_reader reader;
  request_reader::state now = request_reader::more;
  while (!input.empty() && now == request_reader::more) {
    std::size_t room_size = 0;
    char* room = reader.room(&room_size);
    const std::uint8_t* piece;
    if (room != nullptr && input.in_place()) {
      const std::size_t got = input.next(&piece, room_size);
      std::memcpy(room, piece, got);
      now = reader.received(got);
    } else {
      const std::size_t got = input.next(&piece, 65536);
      now = reader.feed(reinterpret_cast<const char*>(piece), got);
    }
    check(now == reader.current());
  }
  const std::uint8_t* stream = input.stream();
  const std::size_t streamed = input.stream_size();
  if (now == request_reader::refused) {
    check(reader.reason() != nullptr && std::strchr(reader.reason(), '\n') == nullptr);
    check(reader.feed("x", 1) == request_reader::refused);
    check(reader.take() == nullptr);
  } else if (now == request_reader::complete) {
    check(streamed >= halyard::header_size);
    check(word(stream) == halyard::request_magic);
    const std::uint32_t method = word(stream + 4), body = word(stream + 8);
    check(method >= 1 && method <= halyard::max_method && body <= halyard::max_body);
    check(streamed >= halyard::header_size + method + body);
    std::unique_ptr<hy_io> io = reader.take();
    check(io != nullptr && io->method.size() == method && io->body.size() == body);
    check(io->method.find('\0') == std::string::npos);
    check(std::memcmp(io->method.data(), stream + halyard::header_size, method) == 0);
    check(std::memcmp(io->body.data(), stream + halyard::header_size + method, body) == 0);
    check(io->body.c_str()[body] == '\0');
  }
  return 0;
}
