// The test double's two files: the control file it obeys and the journal it
// writes (the paths are in include/tavrosetup_double.h, both formats in
// docs/wan-link.md).
#ifndef PLATFORM_TAVROSETUP_DOUBLE_CONTROL_FILE_H
#define PLATFORM_TAVROSETUP_DOUBLE_CONTROL_FILE_H

#include <json/value.h>

#include <string>
#include <vector>

namespace double_impl {

// The control file as it is now; null when it is missing or not JSON.
Json::Value read_control();

// control[operation][name], else control[operation]["*"], else 0.
int configured_code(const Json::Value& control, const char* operation, const std::string& name);

// Whether control["throw"][operation] lists `name` or "*".
bool configured_throw(const Json::Value& control, const char* operation,
                      const std::string& name);

// Sleeps for control["delay"][operation] milliseconds, when that is set:
// a call that takes its time, so a test can hold another call up.
void pause_if_configured(const Json::Value& control, const char* operation);

// Appends one tab-separated line to the journal in a single write.
void journal(const std::vector<std::string>& fields);

// Journals the call with "throw" as its last field and raises the
// configured exception.
[[noreturn]] void raise(const char* operation, const std::string& name,
                        std::vector<std::string> fields);

}  // namespace double_impl

#endif
