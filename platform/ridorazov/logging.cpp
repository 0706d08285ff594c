// The one Easylogging++ storage of the process, and its set-up.
//
// Threads: any request thread may call initialize_log while others write
// records. The first call configures both loggers under std::call_once; the
// flag `configured` lets every later call return after one atomic load.
// Easylogging++ itself (built with ELPP_THREAD_SAFE) guards its loggers, and
// dispatches every record under its storage lock; the log files below are
// only touched under that lock.
//
// Records of a configured logger go to its file through a dispatch callback
// of ours (log_file.h), not through Easylogging++'s own file streams: those
// stay failed after one failed write, never roll over by size, and cannot be
// opened close-on-exec.
#include <ridorazov.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "close_on_exec.h"
#include "log_file.h"

INITIALIZE_EASYLOGGINGPP

namespace ridorazov {

const char* const separate_line =
    "------------------------------------------------------------";

namespace {

const char* const log_folder = "/var/log/network/";
const char* const record_format = "%datetime %level [%logger] %file:%line %func: %msg";
// Where Easylogging++'s own streams point (it opens one whatever it is told).
const char* const unused_file = "/dev/null";

std::once_flag configure_once;
std::atomic<bool> configured{false};

// Logger id to its file; filled by the set-up, read by every record, both
// under Easylogging++'s storage lock. Never destroyed: a thread may still
// write a record while the process exits.
std::map<std::string, std::unique_ptr<log_file>>& log_files() {
  static auto* files = new std::map<std::string, std::unique_ptr<log_file>>;
  return *files;
}

class file_dispatch : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    if (data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
    const el::LogMessage* message = data->logMessage();
    const auto file = log_files().find(message->logger()->id());
    if (file == log_files().end()) return;
    file->second->write(message->logger()->logBuilder()->build(message, true));
  }
};

// Easylogging++ opens its streams through std::fstream, which cannot ask
// for O_CLOEXEC; mark them here so the daemon's children do not inherit
// them. Only descriptors of that file are touched.
void mark_streams_close_on_exec() {
  struct stat unused;
  if (::stat(unused_file, &unused) != 0) return;
  common::mark_close_on_exec([&unused](int fd) {
    struct stat status;
    // Through the link, not fstat(): ThreadSanitizer counts an fstat as a
    // use of another thread's descriptor.
    return ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &status) == 0 &&
           status.st_dev == unused.st_dev && status.st_ino == unused.st_ino;
  });
}

// Both loggers exist from load time, so a record written before the first
// initialize_log goes to Easylogging++'s default set-up instead of failing.
// The dispatch callback too: Easylogging++ adds one without the lock under
// which every record walks them, so it goes in while no other thread logs.
const bool loggers_registered = [] {
  el::Loggers::getLogger("default");
  el::Loggers::getLogger("other");
  el::Helpers::installLogDispatchCallback<file_dispatch>("ridorazov-log-files");
  mark_streams_close_on_exec();
  return true;
}();

void make_folder(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1))
    ::mkdir(folder.substr(0, slash).c_str(), 0755);
}

void configure(const char* logger, const std::string& file) {
  el::Configurations conf;
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::Enabled, "true");
  conf.setGlobally(el::ConfigurationType::ToFile, "false");
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  conf.setGlobally(el::ConfigurationType::Format, record_format);
  conf.setGlobally(el::ConfigurationType::Filename, unused_file);
  conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "0");
  // Easylogging++ resets a logger's counters and flushes its streams before
  // taking the logger's own lock, and loggers share streams. So hold, in the
  // order every writer takes them, the logger's lock (writers of this
  // logger wait) and then the storage's lock (writers of any logger wait in
  // dispatch). Both are recursive, and each is held by a scope: a throw
  // (bad_alloc) must not leave either taken.
  el::Logger* target = el::Loggers::getLogger(logger);
  el::base::threading::ScopedLock this_logger(target->lock());
  el::base::threading::ScopedLock all_writers(ELPP->lock());
  el::Loggers::reconfigureLogger(target, conf);
  log_files()[logger] = std::make_unique<log_file>(file);
}

void configure_loggers(const char* name) {
  std::string base = name != nullptr ? name : "log";
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  make_folder(log_folder);
  configure("default", log_folder + base + ".log");
  configure("other", log_folder + base + "_other.log");
  mark_streams_close_on_exec();
}

}  // namespace

void initialize_log(const char* name) {
  if (configured.load(std::memory_order_acquire)) return;
  std::call_once(configure_once, [name] {
    configure_loggers(name);
    configured.store(true, std::memory_order_release);
  });
}

}  // namespace ridorazov
