// How a fuzz input reaches a frame reader: its first byte seeds the sizes of
// the pieces the rest arrives in, as a socket would cut it, and whether each
// piece is copied in (feed) or received in place (room, received).
#ifndef FUZZ_HALYARD_PIECES_H
#define FUZZ_HALYARD_PIECES_H

#include <cstddef>
#include <cstdint>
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

}  // namespace fuzz

#endif
