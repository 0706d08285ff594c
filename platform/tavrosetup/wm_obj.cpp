// The stand-in's monitor object: reads the kernel's own figures from
// /sys/class/net/<dev>/ when asked, so it needs no thread and no timer.
// The daemon serialises the calls on one object; the only state shared
// between objects is the log stream and the ping tests' state.
#include <tavrosetup.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "json_number.h"
#include "log_stream.h"
#include "ping_tests.h"

namespace {

const std::string sys_net = "/sys/class/net/";

// The kernel's own rule for a device name; a name that passes can only name
// an entry directly under /sys/class/net.
bool valid_device_name(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

// The first line of a sysfs attribute; false when the kernel gives no reading
// (a missing device, or carrier of a device that is down).
bool read_attribute(const std::string& path, std::string& value) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buffer[256];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  value.assign(buffer, static_cast<size_t>(n));
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return true;
}

Json::Value number_attribute(const std::string& path) {
  std::string text;
  if (!read_attribute(path, text) || text.empty()) return Json::Value();
  char* end = nullptr;
  errno = 0;
  unsigned long long number = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return Json::Value();
  return tavrosetup::json_number(number);
}

// Names of the entries of `folder` that start with `prefix`, prefix removed.
std::vector<std::string> entries(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name.substr(prefix.size()));
  }
  ::closedir(dir);
  return names;
}

class SysfsWmObj final : public WmObj {
 public:
  SysfsWmObj(std::string dev, std::string gateway, uint64_t bandwidth)
      : dev_(std::move(dev)), gateway_(std::move(gateway)), bandwidth_(bandwidth) {}

  ~SysfsWmObj() override {
    if (monitoring_) tavrosetup::log_debug("WmObj " + dev_ + ": monitoring ends");
  }

  int start() override {
    struct stat st;
    if (::stat((sys_net + dev_).c_str(), &st) != 0) {
      tavrosetup::log_debug("WmObj " + dev_ + ": no such interface");
      return -ENODEV;
    }
    if (!monitoring_) tavrosetup::log_debug("WmObj " + dev_ + ": monitoring starts");
    monitoring_ = true;
    return 0;
  }

  std::string get_dev() override { return dev_; }

  std::string get_slave() override {
    std::string folder = sys_net + dev_ + "/";
    std::vector<std::string> ports = entries(folder + "brif", "");
    if (ports.size() == 1) return ports.front();
    std::vector<std::string> lower = entries(folder, "lower_");
    if (lower.size() == 1) return lower.front();
    return dev_;
  }

  Json::Value get_state() override {
    std::string folder = sys_net + dev_ + "/";
    Json::Value figures(Json::objectValue);
    std::string operstate;
    figures["operstate"] =
        read_attribute(folder + "operstate", operstate) ? Json::Value(operstate) : Json::Value();
    figures["carrier"] = number_attribute(folder + "carrier");
    for (const char* counter : {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets"})
      figures[counter] = number_attribute(folder + "statistics/" + counter);
    figures["gateway"] = gateway_;
    figures["bandwidth"] = tavrosetup::json_number(bandwidth_);
    figures["debug"] = debug_;
    figures["nf_reloads"] = tavrosetup::json_number(nf_reloads_);
    figures["ping_tests"] = tavrosetup::ping_test_state();
    Json::Value state(Json::objectValue);
    state[dev_] = figures;
    return state;
  }

  int reload_nf_condition() override {
    ++nf_reloads_;
    return 0;
  }

  int reset_bandwidth(uint64_t bandwidth) override {
    if (bandwidth == 0) return -EINVAL;
    bandwidth_ = bandwidth;
    return 0;
  }

  int setup_dbg(int level) override {
    debug_ = level;
    return 0;
  }

 private:
  const std::string dev_;
  const std::string gateway_;
  uint64_t bandwidth_;
  int debug_ = 0;
  uint64_t nf_reloads_ = 0;
  bool monitoring_ = false;
};

}  // namespace

int Create_wm_obj(WmObj** obj, const std::string& ifname, const std::string& gateway,
                  uint64_t bandwidth) {
  if (obj == nullptr || !valid_device_name(ifname)) return -EINVAL;
  *obj = new SysfsWmObj(ifname, gateway, bandwidth);
  return 0;
}
