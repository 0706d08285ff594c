// Show_monitor_iface of everything, through the real bus, against tavro_wmd's
// own core in this process with the WAN link library's test double (the
// set-up the in-process tests use): the cost per interface at 256 and 1024
// pooled interfaces against that at 16 must stay flat. Pools of each size
// are made once and swapped in, so the sizes run in alternating rounds.
#include <halyard_client.h>
#include <tavrosetup.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <tavrosetup_double.h>

#include "report.h"
#include "sandbox.h"
#include "wmd.h"
#include "wmd_service.h"

namespace {

std::vector<WmObj*> made(int count, const std::string& prefix) {
  std::vector<WmObj*> objects;
  for (int i = 0; i < count; ++i) {
    WmObj* obj = nullptr;
    if (Create_wm_obj(&obj, prefix + std::to_string(i), "192.0.2.1", 1000) != 0) std::abort();
    objects.push_back(obj);
  }
  return objects;
}

// Microseconds per pooled interface of one Show_monitor_iface of everything.
double show_all_per_interface(std::vector<WmObj*>& objects) {
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    wm_obj_pool.swap(objects);
  }
  constexpr int calls = 5;
  const double us = bench::time_us([] {
    for (int i = 0; i < calls; ++i) {
      std::string reply;
      if (hy_call("TavroWmd", "Show_monitor_iface", "", &reply, nullptr, 60000) != HY_CALL_OK)
        std::abort();
    }
  });
  {
    std::lock_guard<std::mutex> hold(wm_lck);
    wm_obj_pool.swap(objects);
  }
  // The double journals every call; only the calls' cost matters here.
  tavrosetup_double::clear_journal();
  return us / calls / static_cast<double>(objects.size());
}

}  // namespace

int main() {
  sandbox::enter();
  sandbox::box box;
  const std::string why = wmd_service::start();
  if (!why.empty()) {
    std::fprintf(stderr, "wmd_bench: %s\n", why.c_str());
    return 1;
  }
  std::vector<WmObj*> small = made(16, "s");
  for (int size : {256, 1024}) {
    std::vector<WmObj*> large = made(size, "l");
    const bench::medians m = bench::interleaved(
        15, [&] { return show_all_per_interface(large); },
        [&] { return show_all_per_interface(small); });
    bench::report("tavro_wmd Show all per iface, " + std::to_string(size) + " vs 16 (double)",
                  m.project, m.reference, "us", "<=1.5x");
    for (WmObj* obj : large) delete obj;
  }
  for (WmObj* obj : small) delete obj;
  wmd_service::stop();
  return 0;
}
