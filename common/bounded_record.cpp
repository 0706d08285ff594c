#include "bounded_record.h"

#include <utility>

namespace common {

std::string bounded_record(std::string head, std::size_t size, char last) {
  if (size <= max_record_size) return head;
  const auto note = [](std::size_t left) { return " [" + std::to_string(left) + " bytes left out]"; };
  const std::size_t text = last == '\n' ? size - 1 : size;  // without its line feed
  // Sized for the longest count, so the record never passes the bound.
  const std::size_t room = max_record_size - 1 - note(text).size();
  head.resize(room);
  head += note(text - room) + "\n";
  return head;
}

std::string bounded_record(std::string record) {
  const std::size_t size = record.size();
  const char last = record.empty() ? '\0' : record.back();
  return bounded_record(std::move(record), size, last);
}

}  // namespace common
