// Setup_debug, Nexthop_Ping_Test and Rglink_Ping_Test: hand a level or a
// test to the WAN link library. Only Setup_debug touches the pool; the two
// tests run without any lock of the daemon's.
#include <cstdlib>

#include "log.h"
#include "wmd.h"

namespace {

// A string through atoi, an int as it is, anything else level 0.
int debug_level_of(const Json::Value& member) {
  if (member.isString()) return std::atoi(member.asCString());
  if (member.isInt()) return member.asInt();
  return 0;
}

int debug_work(const Json::Value& request, Json::Value& reply) {
  const int level = debug_level_of(request.get("debug", 0));
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    for (WmObj* obj : wm_obj_pool) (void)obj->setup_dbg(level);
  }
  set_outcome(reply, "Success", 0);
  return 0;
}

int nexthop_work(const Json::Value& request, Json::Value& reply) {
  bool check_group = false;
  const Json::Value member = request.get("check_group", Json::Value());
  if (member.isBool()) {
    check_group = member.asBool();
    wmd_log::record(wmd_log::debug, "check_group: ", check_group);
  }
  const int code = Start_nexthop_udp_test(check_group);
  set_outcome(reply, code == 0 ? "Success." : "Failed", code);
  return code;
}

int rglink_work(const Json::Value& request, Json::Value& reply) {
  // asCString() raises for anything but a string.
  const int rglink = std::atoi(request.get("rglink", "0").asCString());
  if (rglink == 0) {
    set_outcome(reply, "No specified rglink port number.", wmd_code::not_found);
    return 0;
  }
  const int code = Start_rglink_ping_test(rglink);
  set_outcome(reply, code == 0 ? "Success." : "Failed", code);
  return code;
}

}  // namespace

int Setup_debug(hy_io* io, int /*fd*/) {
  constexpr command_frame frame{"Setup_debug", empty_body::no_arguments,
                                frame_return::zero, raising_reader::parse_failure};
  return run_command(io, frame, debug_work);
}

int Nexthop_Ping_Test(hy_io* io, int /*fd*/) {
  constexpr command_frame frame{"Nexthop_Ping_Test", empty_body::no_arguments,
                                frame_return::zero, raising_reader::exception_outcome};
  return run_command(io, frame, nexthop_work);
}

int Rglink_Ping_Test(hy_io* io, int /*fd*/) {
  constexpr command_frame frame{"Rglink_Ping_Test", empty_body::no_input_data,
                                frame_return::zero, raising_reader::exception_outcome};
  return run_command(io, frame, rglink_work);
}
