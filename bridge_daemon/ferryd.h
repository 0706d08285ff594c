// ferryd's process-wide objects and the functions that share them.
//
// Threads: the main thread runs main() and blocks in hy_start(); the bus runs
// service_handler() on its workers and signal_handler() on a thread of its
// own; the watcher thread runs ipsec_log_handler(). They share only run_flag
// (atomic), service_handle (guarded inside main.cpp) and the logging library.
#ifndef BRIDGE_DAEMON_FERRYD_H
#define BRIDGE_DAEMON_FERRYD_H

#include <halyard.h>

#include <atomic>
#include <cstdint>
#include <string>

// main.cpp
extern std::atomic<bool> run_flag;               // the watcher goes on while true
extern hy_service* service_handle;  // set between hy_create and hy_free
void daemonize();
void write_pid_file();
void signal_handler(int signal);

// bridge.cpp
void service_handler(const char* method, hy_io* io, int fd);
std::string run_management_script(const std::string& method, const std::string& text);
// "other" when NALOG is set (to anything, even empty), else "default".
const char* select_logger_id();

// ipsec_watcher.cpp
void* ipsec_log_handler(void*);
// st_size of `path`, 0 when it cannot be examined.
int64_t get_file_size(const char* path);

#endif
