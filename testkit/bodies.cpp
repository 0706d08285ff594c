#include "bodies.h"

namespace testkit {
namespace {

// `open`, then items made by `item(i)` joined by commas as long as they fit,
// then `close`.
template <class Item>
std::string joined(std::size_t length, const std::string& open, const std::string& close,
                   Item item) {
  std::string body = open;
  for (std::size_t i = 0;; ++i) {
    const std::string next = item(i);
    const std::size_t comma = i == 0 ? 0 : 1;
    if (body.size() + comma + next.size() + close.size() > length) break;
    if (comma != 0) body += ',';
    body += next;
  }
  return body + close;
}

}  // namespace

std::string nested_arrays(std::size_t length) {
  // 996 levels in each item, the one around them all the 997th.
  const std::string item = std::string(996, '[') + std::string(996, ']');
  return joined(length, "[", "]", [&](std::size_t) { return item; });
}

std::string empty_arrays(std::size_t length) {
  return joined(length, "[", "]", [](std::size_t) { return std::string("[]"); });
}

std::string zeros(std::size_t length) {
  return joined(length, "[", "]", [](std::size_t) { return std::string("0"); });
}

std::string many_keys(std::size_t length) {
  return joined(length, "{", "}",
                [](std::size_t i) { return "\"" + std::to_string(i) + "\":0"; });
}

std::string long_string(std::size_t length) {
  return "\"" + std::string(length < 2 ? 0 : length - 2, 'a') + "\"";
}

const body_shape body_shapes[5] = {
    {"arrays nested 997 deep, repeated", nested_arrays},
    {"[[],[],...]", empty_arrays},
    {"[0,0,...]", zeros},
    {"many keys", many_keys},
    {"one long string", long_string},
};

}  // namespace testkit
