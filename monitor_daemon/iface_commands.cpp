// Add_monitor_iface, Del_monitor_iface and Show_monitor_iface: one interface
// of the pool at a time, each under one holding of wm_lck.
#include "log.h"
#include "wmd.h"

using wmd_log::from_request;

namespace {

// Returns create_and_pool()'s code, which run_command() hands on and service_handler() records
// when it is not 0. Input turned down here returns 0, so only the reply tells the client.
int add_work(const Json::Value& request, Json::Value& reply) {
  // An array or object as a name makes asString() throw; answer() catches that and replies "UNSPEC
  // error.".
  const std::string ifname = request.get("ifname", "").asString();
  const std::string gateway = request.get("gateway", "").asString();
  const uint64_t bandwidth = bandwidth_of(request.get("bandwidth", 0));
  if (ifname.empty() || gateway.empty() || bandwidth == 0) {
    wmd_log::record(wmd_log::warning, "ifname: [", from_request{ifname}, "], gateway: [",
                    from_request{gateway}, "], bandwidth: [", bandwidth, "]");
    set_outcome(reply, "missing attribute ifname, gateway or bandwidth.", wmd_code::missing_input);
    return 0;
  }
  // Held from the look-up until the object is pooled, or two Adds of one name could both find it
  // absent.
  std::lock_guard<std::mutex> hold(wm_lck);
  if (find_by_dev(ifname) != wm_obj_pool.end()) {
    wmd_log::record(wmd_log::warning, "Duplicated ifname: ", from_request{ifname});
    set_outcome(reply, "Duplicate IFNAME.", wmd_code::duplicate);
    return 0;
  }
  wmd_log::record(wmd_log::debug, "Ifname: ", from_request{ifname}, ", Gateway: ",
                  from_request{gateway}, ", Bandwidth: ", bandwidth);
  // Set before the creation: a failure code below, or answer() on an exception, overwrites both
  // fields.
  set_outcome(reply, "Success.", 0);
  // A monitor object that could not be made or started is a failure the
  // client must see.
  const int code = create_and_pool(ifname, gateway, bandwidth);
  if (code != 0) set_outcome(reply, "Failed", code);
  return code;
}

int del_work(const Json::Value& request, Json::Value& reply) {
  const std::string ifname = request.get("ifname", "").asString();
  if (ifname.empty()) {
    set_outcome(reply, "missing attribute ifname", wmd_code::not_found);
    return 0;
  }
  // The iterator found below stays good only while no other thread changes the pool, so the lock
  // covers the erase too.
  std::lock_guard<std::mutex> hold(wm_lck);
  auto it = find_by_dev_or_slave(ifname);
  if (it == wm_obj_pool.end()) {
    set_outcome(reply, "Can't find iface.", wmd_code::not_found);
    return 0;
  }
  wmd_log::record(wmd_log::debug, "Del iface: ", from_request{ifname});
  erase_object(it);
  set_outcome(reply, "Success.", 0);
  return 0;
}

// Sets "data"."IFACE" and "error" only when something is listed: a reply
// that finds nothing carries "data"."command" alone.
int show_work(const Json::Value& request, Json::Value& reply) {
  // An empty request arrives as a null value, for which get() gives the default, so the whole pool
  // is listed.
  const std::string ifname = request.get("ifname", "").asString();
  std::lock_guard<std::mutex> hold(wm_lck);
  if (!ifname.empty()) {
    auto it = find_by_dev_or_slave(ifname);
    if (it != wm_obj_pool.end()) {
      // A single interface gets its whole state as "IFACE", without the device key that the
      // listing below adds.
      reply["data"]["IFACE"] = (*it)->get_state();
      reply["error"] = 0;
    }
    return 0;
  }
  for (WmObj* obj : wm_obj_pool) {
    const std::string dev = obj->get_dev();
    const Json::Value state = obj->get_state();
    // A state that has a member named after its device is unwrapped: {"eth1": X} is listed as
    // "IFACE": {"eth1": X}, not nested twice. Any other state is listed as null.
    reply["data"]["IFACE"][dev] =
        state.isObject() && state.isMember(dev) ? state[dev] : Json::Value();
    reply["error"] = 0;
  }
  return 0;
}

}  // namespace

int Add_monitor_iface(hy_io* io, int /*fd*/) {
  // With an empty body add_work() is not run: the client reads "IO Read failed." and the handler
  // returns 0.
  constexpr command_frame frame{"Add_monitor_iface", empty_body::read_failure,
                                frame_return::zero, raising_reader::exception_outcome};
  return run_command(io, frame, add_work);
}

int Del_monitor_iface(hy_io* io, int /*fd*/) {
  constexpr command_frame frame{"Del_monitor_iface", empty_body::read_failure,
                                frame_return::zero, raising_reader::exception_outcome};
  return run_command(io, frame, del_work);
}

int Show_monitor_iface(hy_io* io, int /*fd*/) {
  // Here an empty body is a valid request, and show_work() runs with a null value.
  constexpr command_frame frame{"Show_monitor_iface", empty_body::no_arguments,
                                frame_return::zero, raising_reader::exception_outcome};
  return run_command(io, frame, show_work);
}
