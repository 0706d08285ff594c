// The frame layout and the readers of both frames. No I/O here: the caller
// receives the bytes and hands them over.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "halyard_internal.h"

namespace halyard {

namespace {

// Copies to `into` what the front of `data` holds of the `want` bytes of a
// part (`*got` of them are in already) and moves `data` and `size` past it.
// True once the part is whole.
bool take_part(void* into, std::size_t want, std::size_t* got, const char** data,
               std::size_t* size) {
  // Takes no more than the part still lacks, so that the bytes after it stay in `data` for the
  // next part.
  const std::size_t take = std::min(*size, want - *got);
  std::memcpy(static_cast<char*>(into) + *got, *data, take);
  *got += take;
  *data += take;
  *size -= take;
  return *got == want;
}

}  // namespace

// Writes three 32-bit words in network byte order, 12 bytes in all: magic, name length and body
// length for a request; magic, status and length for a reply.
void put_header(unsigned char* out, std::uint32_t magic, std::uint32_t first,
                std::uint32_t second) {
  const std::uint32_t words[3] = {htonl(magic), htonl(first), htonl(second)};
  std::memcpy(out, words, sizeof words);
}

void get_header(const unsigned char* in, std::uint32_t* magic, std::uint32_t* first,
                std::uint32_t* second) {
  std::uint32_t words[3];
  // Copied rather than read in place, as the bytes need not be aligned for a 32-bit word.
  std::memcpy(words, in, sizeof words);
  *magic = ntohl(words[0]);
  *first = ntohl(words[1]);
  *second = ntohl(words[2]);
}

// ---- arriving_bytes ---------------------------------------------------------

void arriving_bytes::make_room(std::size_t at_least) {
  if (data_.size() - got_ >= at_least) return;
  // Doubling ties the memory to what has arrived, not to the length a peer announces, which is
  // only the cap. With 300000 bytes held and 500000 wanted, doubling gives 600000 and the cap
  // makes it 500000. Callers ask for at most wanted_ - got_, so the cap never leaves them short.
  const std::size_t doubled = std::max(first_room, 2 * data_.size());
  data_.resize(std::min(wanted_, std::max(got_ + at_least, doubled)));
}

std::size_t arriving_bytes::copy(const char* data, std::size_t size) {
  // Bytes past the announced length are not copied; the result tells how many were taken.
  const std::size_t take = std::min(size, wanted_ - got_);
  if (take == 0) return 0;
  make_room(take);
  std::memcpy(&data_[got_], data, take);
  got_ += take;
  return take;
}

// Lets the caller receive straight into the buffer: it writes up to *size bytes, then reports the
// count through received(). The pointer holds only until the buffer next grows or is taken.
char* arriving_bytes::room(std::size_t* size) {
  if (done()) {
    *size = 0;
    return nullptr;
  }
  make_room(1);
  *size = data_.size() - got_;
  return &data_[got_];
}

std::string arriving_bytes::take() {
  data_.resize(got_);
  std::string out;
  out.swap(data_);
  got_ = wanted_ = 0;
  return out;
}

void arriving_bytes::clear() {
  // Swapping with an empty string gives the memory back, which the string's own clear() need not
  // do.
  std::string().swap(data_);
  got_ = wanted_ = 0;
}

// ---- request_reader ---------------------------------------------------------

request_reader::state request_reader::refuse(const char* why) {
  reason_ = why;
  // This also sets the state to refused, which is what gets returned.
  clear();
  return state_;
}

request_reader::state request_reader::feed(const char* data, std::size_t size) {
  if (state_ != more) return state_;
  try {
    return take_bytes(data, size);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  }
}

// Picks up wherever the last piece ended, since each part keeps its own count. With a 4-byte name
// and a 10-byte body, a first piece of 20 bytes fills the 12-byte header and the name, leaves 4
// bytes in the body and returns more.
request_reader::state request_reader::take_bytes(const char* data, std::size_t size) {
  if (!take_part(header_, header_size, &header_got_, &data, &size)) return more;
  // Done once per request, and the peer's lengths are checked against the limits before any memory
  // is sized by them.
  if (!sized_) {
    std::uint32_t magic, method_length, body_length;
    get_header(header_, &magic, &method_length, &body_length);
    if (magic != request_magic) return refuse("not a request of this bus (bad magic)");
    if (method_length < 1 || method_length > max_method) {
      return refuse("the method name must be 1 to 255 bytes long");
    }
    if (body_length > max_body) return refuse("the body is larger than 1048576 bytes");
    method_.resize(method_length);
    arriving_.expect(body_length);
    sized_ = true;
  }
  if (method_got_ < method_.size()) {
    if (!take_part(&method_[0], method_.size(), &method_got_, &data, &size)) return more;
    // Known as soon as the name is in: no need to wait for the body.
    if (method_.find('\0') != std::string::npos) return refuse("the method name holds a NUL byte");
  }
  arriving_.copy(data, size);
  return settle();
}

char* request_reader::room(std::size_t* size) {
  *size = 0;
  // The header and the name must come through feed(), which parses them; only the body can be
  // received in place.
  if (state_ != more || !sized_ || method_got_ < method_.size()) return nullptr;
  try {
    return arriving_.room(size);
  } catch (const std::bad_alloc&) {
    refuse("out of memory");
    return nullptr;
  }
}

request_reader::state request_reader::received(std::size_t size) {
  arriving_.received(size);
  return settle();
}

request_reader::state request_reader::settle() {
  // An empty body is done at once, so such a request completes without a further byte.
  if (!arriving_.done()) return more;
  body_ = arriving_.take();
  return state_ = complete;
}

std::size_t request_reader::memory() const {
  // The body is counted once, as settle() moves it from arriving_ to body_.
  return header_size + method_.size() + arriving_.allocated() + body_.size();
}

void request_reader::clear() {
  std::string().swap(method_);
  std::string().swap(body_);
  arriving_.clear();
  // Ends the reader's use, even after a complete request: feed() and room() take nothing from here
  // on.
  state_ = refused;
}

// ---- reply_reader -----------------------------------------------------------

reply_reader::state reply_reader::feed(const char* data, std::size_t size) {
  if (state_ != more) return state_;
  try {
    return take_bytes(data, size);
  } catch (const std::bad_alloc&) {
    reason_ = "out of memory for the reply";
    return state_ = invalid;
  }
}

reply_reader::state reply_reader::take_bytes(const char* data, std::size_t size) {
  if (header_got_ < header_size) {
    if (!take_part(header_, header_size, &header_got_, &data, &size)) return more;
    std::uint32_t magic, length;
    // The status is passed on unjudged; the client's map_status() deals with unknown values.
    get_header(header_, &magic, &status_, &length);
    if (magic != reply_magic) {
      reason_ = "sent no reply of this bus";
      return state_ = invalid;
    }
    if (length > max_reply) {
      reason_ = "sent a reply larger than 16777216 bytes";
      return state_ = invalid;
    }
    bytes_.expect(length);
  }
  bytes_.copy(data, size);
  // copy() has counted these bytes already, so adding 0 only runs the completion check, which an
  // empty reply passes straight after its header.
  return received(0);
}

char* reply_reader::room(std::size_t* size) {
  *size = 0;
  // During the header, null makes the client receive into its own buffer and call feed() instead.
  if (state_ != more || header_got_ < header_size) return nullptr;
  try {
    return bytes_.room(size);
  } catch (const std::bad_alloc&) {
    reason_ = "out of memory for the reply";
    state_ = invalid;
    return nullptr;
  }
}

reply_reader::state reply_reader::received(std::size_t size) {
  bytes_.received(size);
  if (bytes_.done()) state_ = complete;
  return state_;
}

}  // namespace halyard
