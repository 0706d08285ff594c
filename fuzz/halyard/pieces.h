// How a fuzz input reaches a frame reader: its first byte seeds the sizes of
// the pieces the rest arrives in, as a socket would cut it, and whether each
// piece is copied in (feed) or received in place (room, received).
#ifndef FUZZ_HALYARD_PIECES_H
#define FUZZ_HALYARD_PIECES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz {

class pieces {
 public:
  pieces(const std::uint8_t* data, std::size_t size)
      : state_(size > 0 ? data[0] * 2654435761u + 1 : 1),
        data_(size > 0 ? data + 1 : data),
        left_(size > 0 ? size - 1 : 0),
        stream_(data_) {}

  bool empty() const { return left_ == 0; }
  const std::uint8_t* stream() const { return stream_; }
  std::size_t stream_size() const { return static_cast<std::size_t>(data_ - stream_) + left_; }

  // The next piece, at most `room` bytes (and never empty while bytes are left).
  std::size_t next(const std::uint8_t** at, std::size_t room) {
    state_ = state_ * 1103515245u + 12345u;
    std::size_t size = 1 + (state_ >> 16) % 64;
    if ((state_ & 3) == 0) size = left_;  // sometimes everything at once
    if (size > left_) size = left_;
    if (size > room) size = room;
    *at = data_;
    data_ += size;
    left_ -= size;
    return size;
  }

  bool in_place() { return ((state_ >> 8) & 1) != 0; }

 private:
  std::uint32_t state_;
  const std::uint8_t* data_;
  std::size_t left_;
  const std::uint8_t* stream_;
};

// A 32-bit word of a frame header, in network order.
inline std::uint32_t word(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

inline void check(bool condition) {
  if (!condition) std::abort();
}

// Feeds `input` to `reader` (a request_reader or a reply_reader) piece by
// piece, as the bus does, until the reader wants no more bytes or none are
// left; `each_piece(room)` runs before each piece. Returns the last state.
template <class Reader, class EachPiece>
typename Reader::state feed_all(pieces& input, Reader& reader, std::size_t scratch,
                                EachPiece each_piece) {
  typename Reader::state now = Reader::more;
  while (!input.empty() && now == Reader::more) {
    std::size_t room_size = 0;
    char* room = reader.room(&room_size);
    each_piece(room);
    const std::uint8_t* piece;
    if (room != nullptr && input.in_place()) {
      const std::size_t got = input.next(&piece, room_size);
      std::memcpy(room, piece, got);
      now = reader.received(got);
    } else {
      const std::size_t got = input.next(&piece, scratch);
      now = reader.feed(reinterpret_cast<const char*>(piece), got);
    }
    check(now == reader.current());
  }
  return now;
}

}  // namespace fuzz

#endif
