/*
 * Turns a JSON control file into per-operation result codes, throws and delays, and records calls
 * as lines in a journal. A caller passes the value from read_control() to the lookups, which treat
 * a null value or an entry of the wrong type as not set. No state is kept in memory between calls:
 * the control file is read and the journal opened anew each time.
 */
#include "control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <tavrosetup_double.h>

#include "file_io.h"
#include "../wan_info_file.h"

namespace double_impl {
namespace {

// Far more than any test writes; a larger file counts as unreadable.
constexpr std::size_t control_size_limit = 64u << 20;

// Keeps every journal entry on one line whatever a name holds.
std::string escaped(const std::string& field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      // Escaping the backslash too keeps a real tab (written \t) distinct from a backslash
      // followed by t (written \\t).
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

common::unique_fd open_journal() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    common::unique_fd fd = common::open_file(tavrosetup_double::journal_path,
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Only a missing folder is worth the second attempt; other errors return the invalid
    // descriptor at once.
    if (fd.valid() || errno != ENOENT) return fd;
    (void)::mkdir(tavrosetup_double::folder, 0755);
  }
  return common::unique_fd();
}

}  // namespace

Json::Value read_control() {
  const common::unique_fd fd = common::open_file(tavrosetup_double::control_path, O_RDONLY);
  if (!fd.valid()) return Json::Value();
  std::string text;
  if (!common::read_to_end(fd.get(), &text, control_size_limit) ||
      text.size() > control_size_limit)
    return Json::Value();
  Json::Value control;
  if (!tavrosetup::parse_json(text, control, false) || !control.isObject()) return Json::Value();
  return control;
}

int configured_code(const Json::Value& control, const char* operation,
                    const std::string& name) {
  if (!control.isObject()) return 0;
  const Json::Value& codes = control[operation];
  if (!codes.isObject()) return 0;
  // A name that is present hides "*" even when its value is unusable: with {"eth0": "x", "*": 5},
  // eth0 gives 0 and eth1 gives 5.
  const Json::Value& code = codes.isMember(name) ? codes[name] : codes["*"];
  return code.isInt() ? code.asInt() : 0;
}

bool configured_throw(const Json::Value& control, const char* operation,
                      const std::string& name) {
  if (!control.isObject() || !control["throw"].isObject()) return false;
  const Json::Value& names = control["throw"][operation];
  if (!names.isArray()) return false;
  for (const Json::Value& entry : names) {
    if (entry.isString() && (entry.asString() == "*" || entry.asString() == name)) return true;
  }
  return false;
}

void pause_if_configured(const Json::Value& control, const char* operation) {
  if (!control.isObject() || !control["delay"].isObject()) return;
  const Json::Value& ms = control["delay"][operation];
  if (ms.isInt() && ms.asInt() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms.asInt()));
}

void journal(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += escaped(fields[i]);
  }
  line += '\n';
  const common::unique_fd fd = open_journal();
  // An entry that cannot be written is dropped without telling the caller.
  if (fd.valid()) (void)common::write_all(fd.get(), line);
}

void raise(const char* operation, const std::string& name, std::vector<std::string> fields) {
  // `fields` is this function's own copy, and it is journalled before the throw, since nothing
  // after that runs.
  fields.push_back("throw");
  journal(fields);
  throw std::runtime_error(std::string("tavrosetup double: ") + operation + " " + name);
}

}  // namespace double_impl
