// The log-line format of tavro_wmd: prefix from check_file_size, level tag,
// time, message, end of line. Each record is one statement on setup_logger,
// so the stream hands it to the file in a single write and lines of
// concurrent threads never interleave. C++17 sequences the << operands left
// to right: check_file_size runs before anything of the line is written.
#ifndef MONITOR_DAEMON_LOG_H
#define MONITOR_DAEMON_LOG_H

#include <tavrosetup.h>

#include <ostream>
#include <string>
#include <string_view>

namespace wmd_log {

inline constexpr const char* debug = "[DEBUG] ";
inline constexpr const char* warning = "[WARNING] ";
inline constexpr const char* error = "[ERROR] ";

// A piece of a record that a request brought (its method name, its body or
// a member of it): a line feed, a carriage return or any other control
// character is written as \n, \r or \xNN, so no request can end a record
// early or forge one. Text without them is written as it is.
struct from_request {
  std::string_view text;
};

inline std::ostream& operator<<(std::ostream& out, const from_request& piece) {
  static const char hex[] = "0123456789abcdef";
  std::string_view rest = piece.text;
  for (std::size_t at = 0; at < rest.size();) {
    const auto c = static_cast<unsigned char>(rest[at]);
    if (c >= 0x20 && c != 0x7f) {
      ++at;
      continue;
    }
    out.write(rest.data(), static_cast<std::streamsize>(at));
    if (c == '\n') {
      out << "\\n";
    } else if (c == '\r') {
      out << "\\r";
    } else {
      const char escaped[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
      out.write(escaped, sizeof escaped);
    }
    rest.remove_prefix(at + 1);
    at = 0;
  }
  return out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
}

// A record that ends its line (and flushes).
template <class... Pieces>
void record(const char* tag, const Pieces&... pieces) {
  ((setup_logger << check_file_size(log_target) << tag << get_cur_time()) << ... << pieces)
      << std::endl;
}

// A record whose message carries its own line feed, or none at all.
template <class... Pieces>
void record_unended(const char* tag, const Pieces&... pieces) {
  ((setup_logger << check_file_size(log_target) << tag << get_cur_time()) << ... << pieces);
}

}  // namespace wmd_log

#endif
