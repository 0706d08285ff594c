// Counts and bandwidths as jsoncpp's own reader would hold them (a signed
// value while it fits), so a state compares equal to the same text parsed.
#ifndef PLATFORM_TAVROSETUP_JSON_NUMBER_H
#define PLATFORM_TAVROSETUP_JSON_NUMBER_H

#include <json/value.h>

#include <cstdint>
#include <limits>

namespace tavrosetup {

inline Json::Value json_number(uint64_t value) {
  if (value <= static_cast<uint64_t>(std::numeric_limits<Json::Int64>::max()))
    return Json::Value(static_cast<Json::Int64>(value));
  return Json::Value(static_cast<Json::UInt64>(value));
}

}  // namespace tavrosetup

#endif
