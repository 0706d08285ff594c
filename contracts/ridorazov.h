// The daemon utility library as ferryd calls it: commands, files and the
// Easylogging++ set-up shared by every thread of the daemon.
#ifndef CONTRACTS_RIDORAZOV_H
#define CONTRACTS_RIDORAZOV_H

#include <easylogging++.h>

#include <string>

// Runs `cmd` through /bin/sh and returns its whole standard output once it
// has ended.
std::string exec(const char* cmd);

// Runs `cmd` through /bin/sh and returns its exit status once it has ended
// (128 + the signal number when a signal ended it, -1 when it could not start).
int system_cmd(const char* cmd);

bool is_file_exists(const std::string& path);

// truncate true: afterwards the file holds exactly `text` (created when
// missing, truncated in place otherwise). truncate false: `text` is appended.
// Returns 0, or -1 with errno set.
int writeValue(std::string path, std::string text, bool truncate);

namespace ridorazov {
// Configures the loggers "default" and "other" on the first call; later calls
// change nothing and cost one atomic load.
void initialize_log(const char* name);
extern const char* const separate_line;
}  // namespace ridorazov

#define INITIALIZE_LOG(name) ::ridorazov::initialize_log(name)
#define SEPARATE_LINE ::ridorazov::separate_line

#endif
