#include "json_body.h"

#include <json/reader.h>

#include <exception>

namespace common {

bool parse_raising(const std::string& text, Json::Value& value) {
  return Json::Reader().parse(text, value, false);
}

bool parse_body(const std::string& text, Json::Value& value) {
  try {
    return parse_raising(text, value);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace common
