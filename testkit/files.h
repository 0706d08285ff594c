// Files as the tests write and read them, at the daemons' fixed paths or
// anywhere else.
#ifndef TESTKIT_FILES_H
#define TESTKIT_FILES_H

#include <string>

#include "unique_fd.h"

namespace sandbox {

std::string read_file(const std::string& path);  // empty when missing
bool file_exists(const std::string& path);       // a link counts, wherever it leads
// Creates or empties `path` and writes `text`; the file gets `mode` even
// when it was there before. Throws when it cannot be written.
void write_file(const std::string& path, const std::string& text, unsigned mode = 0644);
// The permission bits of the file at `path` (through a link); 0 when missing.
unsigned mode_of(const std::string& path);
// Puts a FIFO at `path` in place of what is there. With `reader`, returns
// its reading end, open and never read (a log collector that has stalled);
// else none, and the FIFO has no reader. Throws when it cannot be made.
common::unique_fd put_fifo(const std::string& path, bool reader);
// Takes flock(LOCK_EX) on the file at `path`, made with mode 0600 when it
// is missing, as long as the descriptor returned is open. Throws when it
// cannot.
common::unique_fd hold_lock_on(const std::string& path);

}  // namespace sandbox

#endif
