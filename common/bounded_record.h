// The one bound on a log record, shared by ferryd's log files and
// tavro_wmd's log stream: a longer record is cut and says how much of it was
// left out, so one request can never write more than this into a log.
#ifndef COMMON_BOUNDED_RECORD_H
#define COMMON_BOUNDED_RECORD_H

#include <cstddef>
#include <string>

namespace common {

// A record's bound in bytes, its line feed included.
inline constexpr std::size_t max_record_size = 65536;

// A record of `size` bytes whose first bytes are `head` (the whole record,
// or at least its first max_record_size bytes) and whose last byte is
// `last`. Returned whole when it fits; else its first bytes, then
// " [N bytes left out]" and a line feed, max_record_size bytes at most. N
// counts the bytes cut, the record's own final line feed aside.
std::string bounded_record(std::string head, std::size_t size, char last);

// The same for a record that is whole in memory.
std::string bounded_record(std::string record);

}  // namespace common

#endif
