#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "large_blocks.h"
#include "log.h"
#include "wmd.h"

int main(int argc, char** /*argv*/) {
  common::hand_back_large_blocks();
  // A client or a reader of standard output that went away must not end
  // the daemon: a failed write is an error it handles.
  (void)std::signal(SIGPIPE, SIG_IGN);
  reopen_setup_logger("/var/log/network/tavro_wmd.log");
  if (int running = check_running()) std::exit(running);
  if (argc > 1) {
    (void)std::fputs("tavro_wmd entered foreground mode.\n", stdout);
    (void)std::fflush(stdout);
  } else {
    daemonize();
  }
  wmd_log::record(wmd_log::debug, "===== Tavro_WMD START =====");
  write_pid_file();
  bool loaded = false;
  try {
    loaded = reload_monitor_iface("/etc/networkmanagement/device_info.json") == 0;
  } catch (const std::exception&) {
  }
  if (!loaded) wmd_log::record(wmd_log::error, "Startup reloading monitor iface failed.");
  if (run_service() != 0) return 1;
  wmd_log::record(wmd_log::debug, "===== Tavro_WMD STOP =====");
  return 0;
}
