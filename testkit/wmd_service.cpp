#include "wmd_service.h"

#include <halyard_client.h>
#include <signal.h>
#include <tavrosetup.h>

#include <mutex>
#include <thread>

#include "wait_until.h"
#include "wmd.h"

namespace wmd_service {
namespace {

std::thread server;  // runs hy_start(); only the caller's thread touches it

}  // namespace

std::string start(hy_handler handler) {
  if (server.joinable()) return "already running";
  reopen_setup_logger("/var/log/network/tavro_wmd.log");
  sort_command_table();
  hy_service* service =
      hy_create("TavroWmd", 4, 1, handler != nullptr ? handler : service_handler);
  if (service == nullptr) return "hy_create failed";
  service_handle = service;
  server = std::thread([service] { (void)hy_start(service); });
  const bool answered = sandbox::wait_until(
      [] { return hy_call("TavroWmd", "help", "", nullptr, nullptr, 1000) == HY_CALL_OK; });
  return answered ? "" : "help is not answered";
}

void stop() {
  if (!server.joinable()) return;
  onSignal(SIGTERM);
  finish();
}

void finish() {
  if (!server.joinable()) return;
  server.join();
  std::lock_guard<std::mutex> hold(sig_lck);
  hy_free(service_handle);
  service_handle = nullptr;
  std::lock_guard<std::mutex> pool(wm_lck);
  empty_pool();
}

bool running() { return server.joinable(); }

}  // namespace wmd_service
