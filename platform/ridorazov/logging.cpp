// The one Easylogging++ storage of the process, and its set-up.
//
// Threads: any request thread may call initialize_log while others write
// records. The first call configures both loggers under std::call_once; the
// flag `configured` lets every later call return after one atomic load.
// Easylogging++ itself (built with ELPP_THREAD_SAFE) guards its loggers.
#include <ridorazov.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

INITIALIZE_EASYLOGGINGPP

namespace ridorazov {

const char* const separate_line =
    "------------------------------------------------------------";

namespace {

const char* const log_folder = "/var/log/network/";
const char* const record_format = "%datetime %level [%logger] %file:%line %func: %msg";

std::once_flag configure_once;
std::atomic<bool> configured{false};

// Both loggers exist from load time, so a record written before the first
// initialize_log goes to Easylogging++'s default set-up instead of failing.
const bool loggers_registered = [] {
  el::Loggers::getLogger("default");
  el::Loggers::getLogger("other");
  return true;
}();

void configure(const char* logger, const std::string& file) {
  el::Configurations conf;
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::Enabled, "true");
  conf.setGlobally(el::ConfigurationType::ToFile, "true");
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  conf.setGlobally(el::ConfigurationType::Format, record_format);
  conf.setGlobally(el::ConfigurationType::Filename, file);
  conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "0");
  conf.setGlobally(el::ConfigurationType::LogFlushThreshold, "0");
  // Easylogging++ resets a logger's counters and flushes its streams before
  // taking the logger's own lock, and loggers share streams. So hold, in the
  // order every writer takes them, the logger's lock (writers of this
  // logger wait) and then the storage's lock (writers of any logger wait in
  // dispatch). Both are recursive.
  el::Logger* target = el::Loggers::getLogger(logger);
  target->acquireLock();
  {
    el::base::threading::ScopedLock all_writers(ELPP->lock());
    el::Loggers::reconfigureLogger(target, conf);
  }
  target->releaseLock();
}

// Easylogging++ opens its files through std::fstream, which cannot ask for
// O_CLOEXEC; mark those descriptors here so the daemon's children do not
// inherit the log files.
void mark_close_on_exec(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  bool have_a = ::stat(a.c_str(), &sa) == 0;
  bool have_b = ::stat(b.c_str(), &sb) == 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int own = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd == own) continue;
    // Through the link, not fstat(): the descriptors of other threads are
    // only looked at, never used (ThreadSanitizer counts an fstat as a use).
    struct stat st;
    if (::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) != 0) continue;
    bool is_log = (have_a && st.st_dev == sa.st_dev && st.st_ino == sa.st_ino) ||
                  (have_b && st.st_dev == sb.st_dev && st.st_ino == sb.st_ino);
    if (is_log) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

void configure_loggers(const char* name) {
  std::string base = name != nullptr ? name : "log";
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string default_file = log_folder + base + ".log";
  std::string other_file = log_folder + base + "_other.log";
  configure("default", default_file);
  configure("other", other_file);
  mark_close_on_exec(default_file, other_file);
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
