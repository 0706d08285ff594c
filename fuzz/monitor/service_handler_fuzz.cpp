// tavro_wmd's service_handler over the nine commands and help, in-process
// with the WAN link library's test double, each input one request through
// the real bus: the first byte chooses the method, the rest is the body.
// Each input starts from the same pool of two objects.
#include <halyard_client.h>
#include <json/reader.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <tavrosetup_double.h>

#include "sandbox.h"
#include "wmd.h"
#include "wmd_service.h"

namespace {

const char* const methods[] = {
    "help",          "Add_monitor_iface",     "Del_monitor_iface", "Show_monitor_iface",
    "Reload_monitor_iface", "Reload_condition", "Reset_iface_bandwidth", "Setup_debug",
    "Nexthop_Ping_Test", "Rglink_Ping_Test",  "not_a_command",
};

// Slave names beside the device names, and a reload that rebuilds the same
// two objects, so look-ups by either name and reloads find something.
const char control[] = R"({
  "slave": {"eth1": "wan1", "eth2": "wan2"},
  "wan_info": {"records": {"a": {"ifname": "eth1", "ip4_gw": "192.0.2.1", "tx_rate": 10},
                           "b": {"ifname": "eth2", "ip4_gw": "192.0.2.2", "tx_rate": 20}}}
})";

void fail(const std::string& why) {
  std::fprintf(stderr, "service_handler_fuzz: %s\n", why.c_str());
  std::abort();
}

// Two fresh objects for each input: an input may change an object's state
// (its bandwidth, its debug level) or delete one and add another at the same
// address, so nothing of the last input's pool may stay.
void reset_pool() {
  std::lock_guard<std::mutex> hold(wm_lck);
  empty_pool();
  for (const char* name : {"eth1", "eth2"}) {
    if (create_and_pool(name, "192.0.2.1", 1000) != 0) fail("no object");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Help replies are also printed on standard output; the fuzzer's own
  // report is on standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("no /dev/null");
  sandbox::enter();
  static std::unique_ptr<sandbox::box> box = std::make_unique<sandbox::box>();
  Json::Value value;
  if (!Json::Reader().parse(control, value, false)) fail("bad control");
  tavrosetup_double::set_control(value);
  const std::string why = wmd_service::start();
  if (!why.empty()) fail(why);
  // Before the sandbox goes: stop and free the service, empty the pool.
  std::atexit(wmd_service::stop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The journal would grow with every call; only the calls matter here.
  static unsigned inputs = 0;
  if (++inputs % 1000 == 0) tavrosetup_double::clear_journal();
  reset_pool();
  const std::string method = methods[data[0] % std::size(methods)];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string reply, error;
  const int status = hy_call("TavroWmd", method, body, &reply, &error, 20000);
  // Every request gets its reply, whatever it holds, but one too large for
  // the bus (refused by it) or one that holds a NUL (cut there).
  if (status != HY_CALL_OK && status != HY_CALL_REFUSED) fail(method + ": " + error);
  return 0;
}
