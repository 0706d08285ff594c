// A daemon run with its address space limited, and a crowd of callers at
// once: for the tests of what a daemon does when its memory runs out.
#ifndef TESTKIT_ADDRESS_LIMIT_H
#define TESTKIT_ADDRESS_LIMIT_H

#include <cstddef>
#include <string>
#include <vector>

#include "process.h"

namespace testkit {

// Why no program of this build can run under a small limit (a sanitizer's
// shadow memory, the emulator's own reservation are larger), or empty.
std::string address_limit_unavailable();

// `argv` run with its address space limited to `bytes` (util-linux
// prlimit, which then runs the program in its own place: same PID).
std::vector<std::string> under_address_limit(std::size_t bytes, std::vector<std::string> argv);

// `count` runs of `argv` at once, each with `input` on standard input.
std::vector<sandbox::run_result> run_at_once(int count, const std::vector<std::string>& argv,
                                         const std::string& input);

// Whether a run of hyctl ended with the bus's refusal of a request it had
// no memory to read (status 4 and the bus's reason).
bool refused_for_memory(const sandbox::run_result& hyctl);

}  // namespace testkit

#endif
