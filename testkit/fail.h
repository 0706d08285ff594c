// How the kit's own files give up; tests assert instead.
#ifndef TESTKIT_FAIL_H
#define TESTKIT_FAIL_H

#include <string>

namespace sandbox {

// Ends the test process with `what` and errno's reason on standard error:
// the kit cannot go on, and a test never skips.
[[noreturn]] void fail(const std::string& what);

}  // namespace sandbox

#endif
