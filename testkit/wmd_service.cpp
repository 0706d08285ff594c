/*
 * Runs the service on one background thread, whose joinable state tells whether it is started.
 * start() launches it and polls until a call is answered; stop() signals it, and finish() joins it
 * before finish_service() runs.
 */
#include "wmd_service.h"

#include <halyard_client.h>
#include <signal.h>
#include <tavrosetup.h>

#include <thread>

#include "wait_until.h"
#include "wmd.h"

namespace wmd_service {
namespace {

// Only the caller's thread touches these.
std::thread server;             // runs serve_service()
hy_service* serving = nullptr;  // what create_service() made

}  // namespace

std::string start(hy_handler handler) {
  if (server.joinable()) return "already running";
  reopen_setup_logger("/var/log/network/tavro_wmd.log");
  sort_command_table();
  forget_stop();
  serving = create_service(handler != nullptr ? handler : service_handler);
  if (serving == nullptr) return "hy_create failed";
  server = std::thread([service = serving] { (void)serve_service(service); });
  // On a time-out the thread keeps running, so running() stays true and stop() is still needed.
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
  // The join comes first because the thread uses the service until serve_service() returns.
  server.join();
  finish_service(serving);
  serving = nullptr;
}

bool running() { return server.joinable(); }

}  // namespace wmd_service
