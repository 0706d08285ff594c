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

#include "file_io.h"
#include "json_number.h"
#include "link_events.h"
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
  const common::unique_fd fd = common::open_file(path.c_str(), O_RDONLY);
  if (!fd.valid()) return false;
  value.clear();
  // Attributes are one short line: one read holds it.
  if (!common::read_to_end(fd.get(), &value, 0)) return false;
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

// Calls `each` with the name of every entry of `folder` but "." and "..".
template <class Each>
void for_each_entry(const std::string& folder, Each each) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") each(name);
  }
  ::closedir(dir);
}

// The one entry of a list that must hold exactly one, else empty.
struct only_one {
  std::string name;
  int count = 0;
  void add(const std::string& found) {
    if (++count == 1) name = found;
  }
  bool found() const { return count == 1; }
};

// The slave of `dev` as sysfs tells it now: the port of a bridge with one
// port, else the one lower device, else the device itself. One pass over
// the device's folder; the port folder of a bridge is read only when there
// is one.
std::string slave_of(const std::string& dev) {
  const std::string folder = sys_net + dev + "/";
  const std::string lower_prefix = "lower_";
  bool bridge = false;
  only_one lower;
  for_each_entry(folder, [&](const std::string& name) {
    if (name == "brif") bridge = true;
    if (name.compare(0, lower_prefix.size(), lower_prefix) == 0)
      lower.add(name.substr(lower_prefix.size()));
  });
  if (bridge) {
    only_one port;
    for_each_entry(folder + "brif", [&](const std::string& name) { port.add(name); });
    if (port.found()) return port.name;
  }
  return lower.found() ? lower.name : dev;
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

  // Asked of every object ahead of a match in the daemon's look-ups, so the
  // answer is kept until a device changes anywhere.
  std::string get_slave() override {
    const std::uint64_t now = tavrosetup::link_generation();
    if (slave_generation_ != now || slave_.empty()) {
      slave_ = slave_of(dev_);
      slave_generation_ = now;
    }
    return slave_;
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
  std::string slave_;                   // empty: not known yet
  std::uint64_t slave_generation_ = 0;  // link_generation() when slave_ was read
};

}  // namespace

int Create_wm_obj(WmObj** obj, const std::string& ifname, const std::string& gateway,
                  uint64_t bandwidth) {
  if (obj == nullptr || !valid_device_name(ifname)) return -EINVAL;
  *obj = new SysfsWmObj(ifname, gateway, bandwidth);
  return 0;
}
