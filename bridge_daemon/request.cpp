// The JSON check and the script's command of one request. No side effect,
// so the fuzzing target runs exactly what service_handler runs.
#include "ferryd.h"

#include <cstring>
#include <exception>
#include <sstream>

#include "from_request.h"
#include "json_body.h"

namespace {

constexpr const char* interpreter = "python";
constexpr const char* script_path = "/usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc";

// The reader's verdict on `body` into `checked`; its tree is gone when this
// returns. A body the reader refuses by raising (past 1000 levels of
// nesting, on memory exhaustion) is no JSON either.
void check_json(std::string_view body, request_body& checked) {
  common::body_tree tree;
  try {
    switch (common::parse_raising(body, tree)) {
      case common::body_verdict::json:
        return;
      case common::body_verdict::not_json:
        checked.answer = body_answer::not_json;
        return;
      case common::body_verdict::over_bound:
        checked.answer = body_answer::over_bound;
        checked.estimate = tree.estimate;
        return;
    }
  } catch (const std::exception& e) {
    checked.answer = body_answer::raised;
    std::strncpy(checked.raised, e.what(), sizeof checked.raised - 1);
  }
}

}  // namespace

request_body check_request(const char* body, int length) {
  request_body checked;
  if (length == 0 || body == nullptr) return checked;
  // The body ends at its first NUL; the length only tells "no body" apart.
  const std::string_view whole(body);
  const std::string_view text = without_line_ends(whole);
  checked.length = whole.size();
  if (text.size() > argument_limit) {
    checked.answer = body_answer::too_long;
    checked.length = text.size();
    return checked;
  }
  check_json(whole, checked);
  if (checked.answer == body_answer::script) checked.text.assign(text);
  return checked;
}

std::string_view without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

void strip_line_ends(std::string& text) { text.resize(without_line_ends(text).size()); }

std::vector<std::string> script_command(const std::string& method, const std::string& text) {
  return {interpreter, script_path, method, text};
}

std::string command_record(const std::string& method, const std::string& text) {
  std::ostringstream words;
  for (const std::string& word : script_command(method, text))
    words << (words.tellp() > 0 ? " " : "") << common::from_request{word};
  return words.str();
}
