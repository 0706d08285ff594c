// The log-line format of tavro_wmd: prefix from check_file_size, level tag,
// time, message, end of line. Each record is one statement on setup_logger,
// so the stream hands it to the file in a single write and lines of
// concurrent threads never interleave. C++17 sequences the << operands left
// to right: check_file_size runs before anything of the line is written.
#ifndef MONITOR_DAEMON_LOG_H
#define MONITOR_DAEMON_LOG_H

#include <tavrosetup.h>

#include <ostream>

#include "from_request.h"

namespace wmd_log {

inline constexpr const char* debug = "[DEBUG] ";
inline constexpr const char* warning = "[WARNING] ";
inline constexpr const char* error = "[ERROR] ";

// A piece of a record that a request brought, escaped as ferryd's records
// escape it (common/from_request.h).
using common::from_request;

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
