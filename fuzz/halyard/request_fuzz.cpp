// The server's request frame reader, fed as the worker and the event loop
// feed it. A complete request must be exactly the frame's method and body; a
// refusal must say why and stay a refusal.
#include <cstdlib>
#include <cstring>
#include <string>

#include "halyard_internal.h"
#include "pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::check;
  using fuzz::word;
  using halyard::request_reader;
  fuzz::pieces input(data, size);
  request_reader reader;
  const request_reader::state now = fuzz::feed_all(input, reader, 65536, [](const char*) {});
  const std::uint8_t* stream = input.stream();
  const std::size_t streamed = input.stream_size();
  if (now == request_reader::refused) {
    check(reader.reason() != nullptr && std::strchr(reader.reason(), '\n') == nullptr);
    check(reader.feed("x", 1) == request_reader::refused);
    check(reader.method().empty() && reader.body().empty());
  } else if (now == request_reader::complete) {
    check(streamed >= halyard::header_size);
    check(word(stream) == halyard::request_magic);
    const std::uint32_t method = word(stream + 4), body = word(stream + 8);
    check(method >= 1 && method <= halyard::max_method && body <= halyard::max_body);
    check(streamed >= halyard::header_size + method + body);
    check(reader.method().size() == method && reader.body().size() == body);
    check(reader.method().find('\0') == std::string::npos);
    check(std::memcmp(reader.method().data(), stream + halyard::header_size, method) == 0);
    check(std::memcmp(reader.body().data(), stream + halyard::header_size + method, body) == 0);
    check(reader.body().c_str()[body] == '\0');
  }
  return 0;
}
