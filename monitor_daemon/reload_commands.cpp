// Reload_monitor_iface, Reload_condition and Reset_iface_bandwidth: the pool
// as a whole, or one object found by its slave name.
#include "log.h"
#include "wmd.h"

using wmd_log::from_request;

namespace {

int reload_work(const Json::Value& request, Json::Value& reply) {
  const std::string path = request.get("path", "").asString();
  if (!path.empty()) wmd_log::record(wmd_log::debug, "Conf path: ", from_request{path});
  // Takes wm_lck itself; this handler holds nothing here.
  const int result = reload_monitor_iface(path);
  set_outcome(reply, result == 0 ? "Success." : "Reload monitor iface failed.", result);
  return result;
}

// Every object is asked even after a failure. A call that raises ends the
// walk with the exception outcome; the scoped holding frees wm_lck on the
// way out.
int condition_work(const Json::Value& /*request*/, Json::Value& reply) {
  int failures = 0;
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    for (WmObj* obj : wm_obj_pool) {
      if (obj->reload_nf_condition() != 0) {
        wmd_log::record(wmd_log::error, obj->get_slave(), " reload_nf_condition() failed.");
        ++failures;
      }
    }
  }
  if (failures == 0) {
    set_outcome(reply, "Success.", 0);
  } else {
    set_outcome(reply, "Reload condition failed.", wmd_code::unspec);
  }
  return 0;
}

// Every outcome's code is also the handler's: the code returned always
// equals the reply's "error".
int bandwidth_work(const Json::Value& request, Json::Value& reply) {
  const std::string ifname = request.get("ifname", "").asString();
  const uint64_t bandwidth = bandwidth_of(request.get("bandwidth", 0));
  if (ifname.empty() || bandwidth == 0) {
    // The code of the like check of Add_monitor_iface.
    set_outcome(reply, "missing attribute ifname or bandwidth.", wmd_code::missing_input);
    return wmd_code::missing_input;
  }
  std::lock_guard<std::mutex> hold(wm_lck);
  auto it = find_by_slave(ifname);
  if (it == wm_obj_pool.end()) {
    set_outcome(reply, "Can't find iface.", wmd_code::not_found);
    return wmd_code::not_found;
  }
  // The daemon keeps no bandwidth of its own, and what get_state() reports
  // is the library's business, so the requested value is the only one it
  // knows for sure: it stands in both places.
  wmd_log::record(wmd_log::debug, "Reset Ifname: ", from_request{ifname}, "'s Bandwidth: ",
                  bandwidth, ", Bandwidth: ", bandwidth);
  const int code = (*it)->reset_bandwidth(bandwidth);
  set_outcome(reply, code == 0 ? "Success." : "Failed", code);
  return code;
}

}  // namespace

int Reload_monitor_iface(hy_io* io, int /*fd*/) {
  constexpr command_frame frame{"Reload_monitor_iface", empty_body::no_arguments,
                                frame_return::zero, raising_reader::exception_outcome};
  return run_command(io, frame, reload_work);
}

int Reload_condition(hy_io* io, int /*fd*/) {
  constexpr command_frame frame{"Reload_condition", empty_body::no_arguments,
                                frame_return::zero, raising_reader::parse_failure};
  return run_command(io, frame, condition_work);
}

int Reset_iface_bandwidth(hy_io* io, int /*fd*/) {
  constexpr command_frame frame{"Reset_iface_bandwidth", empty_body::read_failure,
                                frame_return::outcome_code, raising_reader::exception_outcome};
  return run_command(io, frame, bandwidth_work);
}
