// Text that a request brought, as both daemons write it into a log record.
#ifndef COMMON_FROM_REQUEST_H
#define COMMON_FROM_REQUEST_H

#include <ostream>
#include <string_view>

namespace common {

// A piece of a record that a request brought (its method name, its body, a
// member of it): a line feed, a carriage return or any other control byte
// (below 0x20, and 0x7f) is written as \n, \r or \xNN (two lower-case hex
// digits), so that no request can end a record early or forge one. A tab
// and a blank stay as they came, as do a backslash and bytes from 0x80: they
// break no record into lines.
struct from_request {
  std::string_view text;
};

std::ostream& operator<<(std::ostream& out, const from_request& piece);

}  // namespace common

#endif
