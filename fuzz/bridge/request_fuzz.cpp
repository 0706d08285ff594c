// ferryd's request path up to the start of the script: what service_handler
// decides from a method and a body, the very functions it calls.
//
// Input: the method up to the first line feed, the body after it, both as
// the bus hands them over (a method of 1 to 255 bytes without NUL; the body
// NUL-terminated, with its length).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ferryd.h"
#include "json_body.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line_end = input.find('\n');
  if (line_end == std::string::npos) return 0;
  const std::string method = input.substr(0, line_end);
  if (method.empty() || method.size() > 255 || method.find('\0') != std::string::npos) return 0;
  const std::string body = input.substr(line_end + 1);

  const request_body checked = check_request(body.c_str(), static_cast<int>(body.size()));
  const std::string before_nul(body.c_str());
  if (body.empty()) check(checked.answer == body_answer::script && checked.text.empty());
  // Too long only by the text the script would get, and then unchecked.
  const size_t text_length = without_line_ends(before_nul).size();
  check((checked.answer == body_answer::too_long) == (text_length > argument_limit));
  if (checked.answer == body_answer::over_bound) check(checked.estimate > common::tree_bound);
  if (checked.answer != body_answer::script) return 0;
  const std::string& text = checked.text;
  // The text is the body up to its first NUL, less its trailing line ends.
  check(before_nul.compare(0, text.size(), text) == 0);
  check(before_nul.find_first_not_of("\r\n", text.size()) == std::string::npos);
  check(text.empty() || (text.back() != '\n' && text.back() != '\r'));
  const std::vector<std::string> command = script_command(method, text);
  check(command.size() == 4 && command[2] == method && command[3] == text);
  // Whatever the request holds, its "cmd: " record stays one line.
  check(command_record(method, text).find_first_of("\n\r") == std::string::npos);
  return 0;
}
