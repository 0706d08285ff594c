// Files as the tests write and read them, at the daemons' fixed paths or
// anywhere else.
#ifndef TESTKIT_FILES_H
#define TESTKIT_FILES_H

#include <string>

namespace sandbox {

std::string read_file(const std::string& path);  // empty when missing
bool file_exists(const std::string& path);       // a link counts, wherever it leads
// Creates or empties `path` and writes `text`; the file gets `mode` even
// when it was there before. Throws when it cannot be written.
void write_file(const std::string& path, const std::string& text, unsigned mode = 0644);

}  // namespace sandbox

#endif
