// The pool of monitor objects. It owns every object in it; whoever erases an
// entry deletes the object first. wm_lck guards the pool: every walk,
// look-up and change happens under one scoped holding of it, and no pointer
// or position into the pool is kept after the holding ends.
#include <algorithm>
#include <memory>

#include "log.h"
#include "wmd.h"

std::vector<WmObj*> wm_obj_pool;
std::mutex wm_lck;

namespace {

// The first pooled object, in pool order, that `matches`.
template <class Match>
pool_iter find_first(Match matches) {
  return std::find_if(wm_obj_pool.begin(), wm_obj_pool.end(), matches);
}

}  // namespace

pool_iter find_by_dev(const std::string& name) {
  return find_first([&name](WmObj* obj) { return obj->get_dev() == name; });
}

// Per object: the device name first, and the slave name only when that did
// not match.
pool_iter find_by_dev_or_slave(const std::string& name) {
  return find_first(
      [&name](WmObj* obj) { return obj->get_dev() == name || obj->get_slave() == name; });
}

pool_iter find_by_slave(const std::string& name) {
  return find_first([&name](WmObj* obj) { return obj->get_slave() == name; });
}

void erase_object(pool_iter it) {
  delete *it;
  wm_obj_pool.erase(it);
}

void empty_pool() {
  while (!wm_obj_pool.empty()) erase_object(wm_obj_pool.begin());
}

int create_and_pool(const std::string& ifname, const std::string& gateway, uint64_t bandwidth,
                    pool_step* failed) {
  WmObj* created = nullptr;
  int code = Create_wm_obj(&created, ifname, gateway, bandwidth);
  if (code != 0) {
    if (failed != nullptr) *failed = pool_step::create;
    return code;
  }
  // An object that did not start (or raised) is destroyed at once, never
  // left behind unowned.
  std::unique_ptr<WmObj> obj(created);
  code = obj->start();
  if (code != 0) {
    if (failed != nullptr) *failed = pool_step::start;
    return code;
  }
  wm_obj_pool.push_back(obj.get());
  obj.release();
  return 0;
}

int reload_monitor_iface(const std::string& path) {
  if (!does_file_exist(log_target)) reopen_setup_logger(log_target);
  wmd_log::record(wmd_log::debug, "Enter tavro_wmd::47::reload_monitor_iface");
  int result = 0;
  int failed_starts = 0;
  wan_info_map wan_info;
  if (get_available_wan_info(wan_info, path, 0) != 0) {
    result = wmd_code::unspec;
  } else {
    std::lock_guard<std::mutex> hold(wm_lck);
    empty_pool();
    for (const auto& entry : wan_info) {
      const Json::Value& record = entry.second;
      const std::string ifname = record.get("ifname", "").asString();
      const std::string gateway = record.get("ip4_gw", "").asString();
      const uint64_t rate = record.get("tx_rate", 0).asUInt64();
      // One that cannot be made is skipped silently; one that does not start counts.
      pool_step failed;
      if (create_and_pool(ifname, gateway, rate, &failed) != 0 && failed == pool_step::start)
        ++failed_starts;
    }
  }
  if (failed_starts > 0) result = wmd_code::unspec;
  wmd_log::record(wmd_log::debug, "Exit tavro_wmd::77::reload_monitor_iface: ", result);
  return result;
}
