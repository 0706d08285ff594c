// Prints the mean round trip of Show_monitor_iface over pools of several
// sizes, and of an Add/Del pair, each through the real bus. Not a test: it
// checks nothing and only prints its figures.
#include <halyard_client.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "sandbox.h"
#include "wmd.h"

namespace {

std::string call(const std::string& method, const std::string& body) {
  std::string reply;
  hy_call("TavroWmd", method, body, &reply, nullptr, 20000);
  return reply;
}

std::string add_body(int n) {
  return R"({"ifname": "bench)" + std::to_string(n) +
         R"(", "gateway": "192.0.2.1", "bandwidth": 1000})";
}

template <class Work>
double mean_us(int rounds, Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) work(i);
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

}  // namespace

int main() {
  sandbox::enter();
  sandbox::Sandbox box;
  reopen_setup_logger("/var/log/network/tavro_wmd.log");
  sort_command_table();
  service_handle = hy_create("TavroWmd", 4, 1, service_handler);
  hy_service* service = service_handle;
  std::thread server([service] { hy_start(service); });
  sandbox::wait_until([] { return hy_call("TavroWmd", "help", "", nullptr, nullptr, 1000) == 0; });

  int pooled = 0;
  for (int size : {0, 16, 128}) {
    while (pooled < size) call("Add_monitor_iface", add_body(pooled++));
    std::printf("Show_monitor_iface, %3d objects: %8.1f us\n", size,
                mean_us(200, [](int) { call("Show_monitor_iface", ""); }));
  }
  std::printf("Add_monitor_iface + Del_monitor_iface: %8.1f us\n", mean_us(200, [](int i) {
                call("Add_monitor_iface", add_body(100000 + i));
                call("Del_monitor_iface", R"({"ifname": "bench)" + std::to_string(100000 + i) + "\"}");
              }));

  onSignal(SIGTERM);
  server.join();
  {
    std::lock_guard<std::mutex> hold(sig_lck);
    hy_free(service);
    service_handle = nullptr;
  }
  return 0;
}
