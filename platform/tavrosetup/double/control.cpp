#include "control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "double_control.h"

namespace double_impl {
namespace {

// Keeps every journal entry on one line whatever a name holds.
std::string escaped(const std::string& field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

int open_journal() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(tavrosetup_double::journal_path,
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != ENOENT) return fd;
    ::mkdir(tavrosetup_double::folder, 0755);
  }
  return -1;
}

}  // namespace

Json::Value read_control() {
  std::ifstream in(tavrosetup_double::control_path);
  if (!in) return Json::Value();
  std::ostringstream text;
  text << in.rdbuf();
  Json::Value control;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream source(text.str());
  if (!Json::parseFromStream(builder, source, &control, &errors) || !control.isObject())
    return Json::Value();
  return control;
}

int configured_code(const Json::Value& control, const char* operation,
                    const std::string& name) {
  if (!control.isObject()) return 0;
  const Json::Value& codes = control[operation];
  if (!codes.isObject()) return 0;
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

void journal(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += escaped(fields[i]);
  }
  line += '\n';
  int fd = open_journal();
  if (fd < 0) return;
  const char* data = line.data();
  size_t size = line.size();
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void raise(const char* operation, const std::string& name, std::vector<std::string> fields) {
  fields.push_back("throw");
  journal(fields);
  throw std::runtime_error(std::string("tavrosetup double: ") + operation + " " + name);
}

}  // namespace double_impl
