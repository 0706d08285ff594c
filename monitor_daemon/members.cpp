// Conversions of request members that more than one command shares.
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "wmd.h"

namespace {

// strtoull in base 10 (blanks, a sign, a wrapping minus, digits up to the
// first other character). The error text is "stoull" whatever the C++
// library would put in std::stoull's.
uint64_t decimal_of(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin) throw std::invalid_argument("stoull");
  if (errno == ERANGE) throw std::out_of_range("stoull");
  return value;
}

}  // namespace

uint64_t bandwidth_of(const Json::Value& member) {
  if (member.isUInt64()) return member.asUInt64();
  if (member.isString()) return decimal_of(member.asString());
  return 0;
}
