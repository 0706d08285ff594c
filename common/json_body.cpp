#include "json_body.h"

#include <json/reader.h>

#include <algorithm>
#include <exception>

#include "large_blocks.h"

namespace common {
namespace {

// Json::Reader raises past this many levels of nesting, before it builds
// anything deeper.
constexpr std::size_t reader_depth_limit = 1000;

constexpr std::size_t word = sizeof(void*);

// What the allocator takes for a block of `n` bytes: a header word, rounded
// up to 16 bytes, and at least four words (glibc's smallest chunk; musl's
// slots of 16 bytes and a 4-byte header fit within the same).
constexpr std::size_t block(std::size_t n) {
  return std::max(4 * word, (n + word + 15) / 16 * 16);
}

// Every value in an array or an object is a node of the container's map: a
// tree node's four words and the key with the value. Every array or object
// is one map more.
constexpr std::size_t node_cost = block(4 * word + sizeof(Json::Value::ObjectValues::value_type));
constexpr std::size_t container_cost = block(sizeof(Json::Value::ObjectValues));
// A string value keeps its bytes behind a length prefix; a key keeps them
// with a NUL.
constexpr std::size_t string_cost(std::size_t length) {
  return block(length + sizeof(unsigned) + 1);
}
// The reader's own state besides the tree: the stack of values it is in (a
// deque of pointers, at most reader_depth_limit deep), an error or two.
constexpr std::size_t reader_cost = 32 * 1024;

// Structural bytes end a bare token (a number, true, false, null).
bool ends_token(char c) {
  switch (c) {
    case '[': case ']': case '{': case '}': case ',': case ':': case '"': case '/':
    case ' ': case '\t': case '\n': case '\r':
      return true;
    default:
      return false;
  }
}

// Past the string whose opening quote is at `at`, as the reader reads it: a
// backslash takes the byte after it, whatever it is.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Past the comment whose '/' is at `at`, or at + 1 when none starts there.
std::size_t comment_end(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return at + 1;
  if (text[at + 1] == '*') {
    const std::size_t close = text.find("*/", at + 2);
    return close == std::string_view::npos ? text.size() : close + 2;
  }
  if (text[at + 1] == '/') {
    const std::size_t line_end = text.find_first_of("\r\n", at + 2);
    return line_end == std::string_view::npos ? text.size() : line_end + 1;
  }
  return at + 1;
}

std::mutex large_trees;

}  // namespace

std::size_t tree_estimate(std::string_view text) {
  std::size_t containers = 0, values = 0, strings = 0, depth = 0;
  std::size_t longest_string = 0, longest_token = 0;
  // Every value in a container but its first follows a comma; `opened`
  // holds while the innermost container has no value yet.
  bool opened = false;
  const auto value_starts = [&] {
    if (opened) ++values;
    opened = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      value_starts();
      const std::size_t end = string_end(text, i);
      strings += string_cost(end - i);
      longest_string = std::max(longest_string, end - i);
      i = end;
      if (depth == 0) break;  // the body is one string
    } else if (c == '/') {
      i = comment_end(text, i);
    } else if (c == '[' || c == '{') {
      value_starts();
      opened = true;
      ++containers;
      if (++depth > reader_depth_limit) break;
      ++i;
    } else if (c == ']' || c == '}') {
      opened = false;
      if (depth == 0 || --depth == 0) break;  // the first value ends here
      ++i;
    } else if (c == ',') {
      opened = false;
      ++values;
      ++i;
    } else if (ends_token(c)) {
      ++i;
    } else {
      value_starts();
      std::size_t end = i;
      while (end < text.size() && !ends_token(text[end])) ++end;
      longest_token = std::max(longest_token, end - i);
      i = end;
      if (depth == 0) break;  // the body is one of them
    }
  }
  // At most three copies of one string are alive at once: the text the
  // reader decodes it into, and a key's two copies on its way into the map.
  // A number the reader reads as a double goes into a string, a stream and
  // the stream's own growing copy of its digits: six copies, measured.
  return values * node_cost + containers * container_cost + strings +
         3 * string_cost(longest_string) + 8 * block(longest_token) + reader_cost;
}

tree_turn::~tree_turn() {
  if (!hold_.owns_lock()) return;
  hand_back_free_memory();
}

void tree_turn::take() { hold_ = std::unique_lock<std::mutex>(large_trees); }

body_verdict parse_raising(std::string_view text, body_tree& tree) {
  tree.estimate = tree_estimate(text);
  if (tree.estimate > tree_bound) return body_verdict::over_bound;
  if (tree.estimate > small_tree) tree.turn.take();
  // The reader reads the caller's text in place: its std::string form would
  // copy it first.
  return Json::Reader().parse(text.data(), text.data() + text.size(), tree.value, false)
             ? body_verdict::json
             : body_verdict::not_json;
}

body_verdict parse_body(std::string_view text, body_tree& tree) {
  try {
    return parse_raising(text, tree);
  } catch (const std::exception&) {
    return body_verdict::not_json;
  }
}

std::ostream& operator<<(std::ostream& out, const over_bound_body& body) {
  return out << "body of " << body.length << " bytes not parsed: its JSON tree could take "
             << body.estimate << " bytes, over the bound of " << tree_bound << " bytes";
}

}  // namespace common
