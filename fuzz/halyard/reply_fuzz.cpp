// The client's reply frame reader, fed as hy_call feeds it. A complete reply
// must be exactly the frame's bytes and status; an invalid one says why.
#include <cstdlib>
#include <cstring>
#include <string>

#include "halyard_internal.h"
#include "pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::check;
  using fuzz::word;
  using halyard::reply_reader;
  fuzz::pieces input(data, size);
  reply_reader reader;
  // Between feeds, the reader must have its header exactly when the callback gets a non-null room.
  const reply_reader::state now = fuzz::feed_all(input, reader, 16384, [&reader](const char* room) {
    check((room != nullptr) == reader.header_known());
  });
  const std::uint8_t* stream = input.stream();
  const std::size_t streamed = input.stream_size();
  check(reader.started() == (streamed > 0));
  if (now == reply_reader::invalid) {
    check(reader.reason() != nullptr && std::strchr(reader.reason(), '\n') == nullptr);
    // An invalid reply needs a cause in the bytes: a wrong magic at offset 0 or a length above
    // max_reply at offset 8. The status at offset 4 is never a cause.
    check(word(stream) != halyard::reply_magic || word(stream + 8) > halyard::max_reply);
  } else if (now == reply_reader::complete) {
    // The size test comes first, so the words at 0, 4 and 8 are read only from a whole header.
    check(streamed >= halyard::header_size && word(stream) == halyard::reply_magic);
    const std::uint32_t length = word(stream + 8);
    check(reader.status() == word(stream + 4) && length <= halyard::max_reply);
    // Bytes may follow the frame, hence no equality.
    check(streamed >= halyard::header_size + length);
    const std::string bytes = reader.take();
    check(bytes.size() == length);
    check(std::memcmp(bytes.data(), stream + halyard::header_size, length) == 0);
  }
  return 0;
}
