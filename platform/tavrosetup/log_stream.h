// Inner pieces of the log stream shared by the stand-in, the test double and
// their tests.
#ifndef PLATFORM_TAVROSETUP_LOG_STREAM_H
#define PLATFORM_TAVROSETUP_LOG_STREAM_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tavrosetup {

// check_file_size rotates a log file once it is larger than this: 1 MiB, so
// the file and its one older copy fit on the device's flash.
constexpr off_t log_size_limit = 1024 * 1024;

// Appends a line (log_line.cpp) to the current log file in one write.
void write_line(std::string_view text);

// Writes one "[DEBUG] " line of the daemon's line format to setup_logger.
void log_debug(const std::string& message);

}  // namespace tavrosetup

#endif
