#include "bounded_record.h"

#include <cstdio>
#include <utility>

namespace common {

std::string bounded_record(std::string head, std::size_t size, char last) {
  if (size <= max_record_size) return head;
  // Made in the record's own room, with nothing more to allocate: a record
  // is also cut while memory runs out, in a destructor that must not raise.
  char note[64];
  const auto note_of = [&note](std::size_t left) {
    const int length = std::snprintf(note, sizeof note, " [%zu bytes left out]\n", left);
    return static_cast<std::size_t>(length);
  };
  const std::size_t text = last == '\n' ? size - 1 : size;  // without its line feed
  // Sized for the longest count, so the record never passes the bound.
  const std::size_t room = max_record_size - note_of(text);
  head.resize(room);
  head.append(note, note_of(text - room));
  return head;
}

std::string bounded_record(std::string record) {
  const std::size_t size = record.size();
  const char last = record.empty() ? '\0' : record.back();
  return bounded_record(std::move(record), size, last);
}

}  // namespace common
