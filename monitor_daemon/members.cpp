// Conversions of request members that more than one command shares.
#include <string>

#include "wmd.h"

uint64_t bandwidth_of(const Json::Value& member) {
  if (member.isUInt64()) return member.asUInt64();
  // std::stoull reads like strtoull in base 10 (blanks, a sign, a wrapping
  // minus) and raises "stoull" when no digit is read or the value is too big.
  if (member.isString()) return std::stoull(member.asString(), nullptr, 10);
  return 0;
}
