// Request bodies whose JSON tree costs the most for their length: what a
// hostile caller sends to exhaust a daemon's memory through its JSON check.
// Each is valid JSON of at most the length asked for, as close to it as its
// pattern allows.
#ifndef TESTKIT_BODIES_H
#define TESTKIT_BODIES_H

#include <cstddef>
#include <string>

namespace testkit {

struct body_shape {
  const char* name;
  std::string (*make)(std::size_t length);
};

// Arrays nested 997 deep, repeated: [[[...]]],[[[...]]],... in one array.
std::string nested_arrays(std::size_t length);
// [[],[],...]
std::string empty_arrays(std::size_t length);
// [0,0,...]
std::string zeros(std::size_t length);
// {"0":0,"1":0,...}
std::string many_keys(std::size_t length);
// "aaa...": one string.
std::string long_string(std::size_t length);

// All of the above, the costliest per byte first.
extern const body_shape body_shapes[5];

}  // namespace testkit

#endif
