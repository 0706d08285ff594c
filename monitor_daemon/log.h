// The log-line format of tavro_wmd: prefix from check_file_size, level tag,
// time, message, end of line. Each record is one statement on setup_logger,
// so the stream hands it to the file in a single write and lines of
// concurrent threads never interleave. check_file_size runs before anything
// of the line is written.
//
// A record never raises: one whose prefix or time cannot be made (memory ran
// out) is lost, and the request that writes it goes on. Both are made
// before the line starts, so such a record writes nothing at all.
#ifndef MONITOR_DAEMON_LOG_H
#define MONITOR_DAEMON_LOG_H

#include <tavrosetup.h>

#include <exception>
#include <ostream>
#include <string>

#include "from_request.h"

namespace wmd_log {

inline constexpr const char* debug = "[DEBUG] ";
inline constexpr const char* warning = "[WARNING] ";
inline constexpr const char* error = "[ERROR] ";

// A piece of a record that a request brought, escaped as ferryd's records
// escape it (common/from_request.h).
using common::from_request;

// A record whose message carries its own line feed, or none at all.
template <class... Pieces>
void record_unended(const char* tag, const Pieces&... pieces) noexcept {
  try {
    const std::string prefix = check_file_size(log_target);
    const std::string time = get_cur_time();
    ((setup_logger << prefix << tag << time) << ... << pieces);
  } catch (const std::exception&) {
  }
}

// A record that ends its line (and flushes).
template <class... Pieces>
void record(const char* tag, const Pieces&... pieces) noexcept {
  std::ostream& (*const end_of_line)(std::ostream&) = std::endl;
  record_unended(tag, pieces..., end_of_line);
}

}  // namespace wmd_log

#endif
