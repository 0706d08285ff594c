// The parse of a request body that both daemons make: jsoncpp's Reader,
// comments not collected. The reader raises instead of failing on some
// bodies (a nesting deeper than its limit, memory exhaustion).
#ifndef COMMON_JSON_BODY_H
#define COMMON_JSON_BODY_H

#include <json/value.h>

#include <string>

namespace common {

// Whether `text` parses into `value`; what the reader raises comes through,
// for a caller that answers it with an outcome of its own.
bool parse_raising(const std::string& text, Json::Value& value);

// The same for a caller that has no such outcome: a body the reader refuses
// by raising did not parse either. Never raises.
bool parse_body(const std::string& text, Json::Value& value);

}  // namespace common

#endif
