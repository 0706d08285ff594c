// The test double of the WAN link library: every call does what the control
// file says at that moment and leaves a line in the journal. It never looks
// at /sys and sends nothing.
#include <tavrosetup.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "../json_number.h"
#include "../wan_info_file.h"
#include "control.h"

using double_impl::configured_code;
using double_impl::configured_throw;
using double_impl::journal;
using double_impl::pause_if_configured;
using double_impl::raise;
using double_impl::read_control;

namespace {

// Every call: raises when the control file says so, else journals `entry`.
// Returns the control file as it was read for the call.
Json::Value observe(const char* operation, const std::string& name,
                    const std::vector<std::string>& entry) {
  Json::Value control = read_control();
  pause_if_configured(control, operation);
  if (configured_throw(control, operation, name)) raise(operation, name, entry);
  journal(entry);
  return control;
}

// The same for a call with a result: `code_of` picks it from the control
// file, and the journal entry ends in it.
template <class CodeOf>
int coded(const char* operation, const std::string& name, std::vector<std::string> entry,
          CodeOf code_of) {
  Json::Value control = read_control();
  pause_if_configured(control, operation);
  if (configured_throw(control, operation, name)) raise(operation, name, std::move(entry));
  const int code = code_of(control);
  entry.push_back(std::to_string(code));
  journal(entry);
  return code;
}

class DoubleWmObj final : public WmObj {
 public:
  DoubleWmObj(std::string dev, std::string gateway, uint64_t bandwidth)
      : dev_(std::move(dev)), gateway_(std::move(gateway)), bandwidth_(bandwidth) {}

  // A destructor never raises, as the library's own: a journal line that
  // cannot be made (memory ran out) is lost.
  ~DoubleWmObj() override {
    try {
      journal({"destroy", dev_});
    } catch (const std::exception&) {
    }
  }

  int start() override { return coded_call("start", {"start", dev_}); }

  std::string get_dev() override {
    observe("get_dev", dev_, {"get_dev", dev_});
    return dev_;
  }

  std::string get_slave() override {
    const Json::Value control = observe("get_slave", dev_, {"get_slave", dev_});
    const Json::Value& slaves = control["slave"];
    if (slaves.isObject() && slaves[dev_].isString()) return slaves[dev_].asString();
    return dev_;
  }

  Json::Value get_state() override {
    const Json::Value control = observe("get_state", dev_, {"get_state", dev_});
    const Json::Value& states = control["state"];
    if (states.isObject() && states.isMember(dev_)) return states[dev_];
    Json::Value figures(Json::objectValue);
    figures["gateway"] = gateway_;
    figures["bandwidth"] = tavrosetup::json_number(bandwidth_);
    figures["debug"] = debug_;
    figures["nf_reloads"] = tavrosetup::json_number(nf_reloads_);
    Json::Value state(Json::objectValue);
    state[dev_] = figures;
    return state;
  }

  int reload_nf_condition() override {
    int code = coded_call("reload_nf_condition", {"reload_nf_condition", dev_});
    ++nf_reloads_;
    return code;
  }

  int reset_bandwidth(uint64_t bandwidth) override {
    int code = coded_call("reset_bandwidth", {"reset_bandwidth", dev_, std::to_string(bandwidth)});
    if (code == 0) bandwidth_ = bandwidth;
    return code;
  }

  int setup_dbg(int level) override {
    const Json::Value control =
        observe("setup_dbg", dev_, {"setup_dbg", dev_, std::to_string(level)});
    debug_ = level;
    return configured_code(control, "setup_dbg", dev_);
  }

 private:
  // A call whose result is configured per device name.
  int coded_call(const char* operation, std::vector<std::string> entry) {
    return coded(operation, dev_, std::move(entry), [this, operation](const Json::Value& control) {
      return configured_code(control, operation, dev_);
    });
  }

  const std::string dev_;
  const std::string gateway_;
  uint64_t bandwidth_;
  int debug_ = 0;
  uint64_t nf_reloads_ = 0;
};

}  // namespace

int Create_wm_obj(WmObj** obj, const std::string& ifname, const std::string& gateway,
                  uint64_t bandwidth) {
  const int code = coded("Create_wm_obj", ifname,
                         {"Create_wm_obj", ifname, gateway, std::to_string(bandwidth)},
                         [&](const Json::Value& control) {
                           const int configured = configured_code(control, "create", ifname);
                           return configured == 0 && obj == nullptr ? -1 : configured;
                         });
  if (code == 0) *obj = new DoubleWmObj(ifname, gateway, bandwidth);
  return code;
}

int get_available_wan_info(wan_info_map& map, const std::string& path, int /*flags*/) {
  return coded("get_available_wan_info", path, {"get_available_wan_info", path},
               [&](const Json::Value& control) {
                 const Json::Value& wan_info = control["wan_info"];
                 if (wan_info.isObject() && wan_info.isMember("fail")) {
                   map.clear();
                   return wan_info["fail"].isInt() ? wan_info["fail"].asInt() : -1;
                 }
                 if (wan_info.isObject() && wan_info["records"].isObject()) {
                   map.clear();
                   const Json::Value& records = wan_info["records"];
                   for (const std::string& key : records.getMemberNames())
                     map.emplace(key, records[key]);
                   return 0;
                 }
                 return tavrosetup::read_wan_info_file(map, path);
               });
}

namespace {

// A ping test's configured result; whether it throws is chosen by its
// argument as text (or "*" in the control file).
int configured_result(const Json::Value& control, const char* member) {
  const Json::Value& code = control[member];
  return code.isInt() ? code.asInt() : 0;
}

}  // namespace

int Start_nexthop_udp_test(bool check_group) {
  const std::string name = check_group ? "1" : "0";
  return coded("Start_nexthop_udp_test", name, {"Start_nexthop_udp_test", name},
               [](const Json::Value& control) { return configured_result(control, "nexthop"); });
}

int Start_rglink_ping_test(int rglink) {
  const std::string name = std::to_string(rglink);
  return coded("Start_rglink_ping_test", name, {"Start_rglink_ping_test", name},
               [](const Json::Value& control) { return configured_result(control, "rglink"); });
}

int Stop_nexthop_udp_test() {
  observe("Stop_nexthop_udp_test", "", {"Stop_nexthop_udp_test"});
  return 0;
}
