// The JSON check and the script's command of one request. No side effect,
// so the fuzzing target runs exactly what service_handler runs.
#include "ferryd.h"

#include <json/json.h>

#include <exception>
#include <sstream>

#include "from_request.h"

namespace {

constexpr const char* interpreter = "python";
constexpr const char* script_path = "/usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc";

// A reader that raises (jsoncpp does past 1000 levels of nesting, and on
// memory exhaustion) refuses the body like one that returns false.
bool is_json(const std::string& text) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  Json::Value value;
  try {
    return reader.parse(text, value, false);
  } catch (const std::exception&) {
    return false;
  }
}

void strip_line_ends(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

}  // namespace

std::optional<std::string> request_text(const char* body, int length) {
  // The body ends at its first NUL; the length only tells "no body" apart.
  std::string text = length != 0 && body != nullptr ? std::string(body) : std::string();
  if (length != 0 && !is_json(text)) return std::nullopt;
  strip_line_ends(text);
  return text;
}

std::vector<std::string> script_command(const std::string& method, const std::string& text) {
  return {interpreter, script_path, method, text};
}

std::string command_record(const std::string& method, const std::string& text) {
  std::ostringstream words;
  for (const std::string& word : script_command(method, text))
    words << (words.tellp() > 0 ? " " : "") << common::from_request{word};
  return words.str();
}
