// The JSON check and the script's command of one request. No side effect,
// so the fuzzing target runs exactly what service_handler runs.
#include "ferryd.h"

#include <json/value.h>

#include <sstream>

#include "from_request.h"
#include "json_body.h"

namespace {

constexpr const char* interpreter = "python";
constexpr const char* script_path = "/usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc";

// Whether the reader takes `text`; a body it refuses by raising (past 1000
// levels of nesting, on memory exhaustion) is no JSON either.
bool is_json(const std::string& text) {
  Json::Value value;
  return common::parse_body(text, value);
}

}  // namespace

std::optional<std::string> request_text(const char* body, int length) {
  // The body ends at its first NUL; the length only tells "no body" apart.
  std::string text = length != 0 && body != nullptr ? std::string(body) : std::string();
  if (length != 0 && !is_json(text)) return std::nullopt;
  strip_line_ends(text);
  return text;
}

void strip_line_ends(std::string& text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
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
