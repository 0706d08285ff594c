/*
 * Streams request text with its control bytes escaped, writing each run of kept bytes in one
 * piece.
 */
#include "from_request.h"

namespace common {
namespace {

bool kept(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

}  // namespace

std::ostream& operator<<(std::ostream& out, const from_request& piece) {
  static const char hex[] = "0123456789abcdef";
  std::string_view rest = piece.text;
  for (std::size_t at = 0; at < rest.size();) {
    const auto c = static_cast<unsigned char>(rest[at]);
    if (kept(c)) {
      ++at;
      continue;
    }
    out.write(rest.data(), static_cast<std::streamsize>(at));
    if (c == '\n') {
      out << "\\n";
    } else if (c == '\r') {
      out << "\\r";
    } else {
      // `c` is unsigned, so both indexes stay within 0 to 15: 0x1b picks hex[1] and hex[11] and
      // comes out as \x1b.
      const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
      out.write(escaped, sizeof escaped);
    }
    // Drops the run just written together with its escaped byte, so `at` counts from the new
    // start.
    rest.remove_prefix(at + 1);
    at = 0;
  }
  return out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
}

}  // namespace common
