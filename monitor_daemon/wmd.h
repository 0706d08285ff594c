// tavro_wmd's process-wide objects and the functions each file offers the
// others.
//
// Threads: the main thread runs main() and blocks in hy_start(); the bus runs
// service_handler() and onSignal() on threads of its own, several at once.
// Locks: wm_lck guards wm_obj_pool (every walk, look-up and change, one
// scoped holding each); sig_lck lets one onSignal() run at a time and is held
// while the service is freed. Order: sig_lck before wm_lck. command_table is
// written only before hy_create() and only read afterwards.
#ifndef MONITOR_DAEMON_WMD_H
#define MONITOR_DAEMON_WMD_H

#include <halyard.h>
#include <json/value.h>
#include <tavrosetup.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// Result codes: in replies, returned to the dispatcher, or exit statuses.
namespace wmd_code {
inline constexpr int unspec = -3001;         // exception caught, reload failed, another instance
inline constexpr int missing_input = -3003;  // required member missing
inline constexpr int not_found = -3005;      // interface or port missing or not found
inline constexpr int duplicate = -3006;      // interface already monitored
inline constexpr int pid_file = -3016;       // exit status only
inline constexpr int json_parse = -3019;     // body is not JSON
inline constexpr int link_lib = -3021;       // exit status only
inline constexpr int io_read = -3024;        // empty body where one is required
inline constexpr int io_write = -3025;       // the reply was not written
}  // namespace wmd_code

// ---- lifecycle.cpp
extern std::atomic<hy_service*> service_handle;
extern void* lib_handle;
extern std::mutex sig_lck;

// Takes the PID file's lock, which this start holds (a forked child too)
// until run_service() has created the service, and keeps what the file
// held, for restore_pid_file().
int check_running();
void daemonize();
void write_pid_file();
// Puts back what check_running() found: the same bytes, or no file.
void restore_pid_file();
int link_library();
// The service's steps, run by run_service() and by the in-process tests
// alike (testkit/wmd_service.cpp). forget_stop() begins a run, before
// onSignal can be called: a stop of an earlier service is not this one's.
// create_service() creates "TavroWmd" and holds it in service_handle (null
// when the bus refused it), stopping it at once when onSignal ran since (a
// test may hand it a handler that wraps service_handler);
// serve_service() serves until a stop (hy_start's result); finish_service()
// frees it once no handler runs and empties the pool.
void forget_stop();
hy_service* create_service(hy_handler handler);
int serve_service(hy_service* service);
void finish_service(hy_service* service);
// Links the library, sorts the command table, registers onSignal and runs
// the three steps: 0 once the service has stopped and has been freed; 1
// after a refused start (the service could not be created or could not
// run), which has destroyed the pool and put the PID file back as it was.
int run_service();
void onSignal(int signo);

// ---- dispatch.cpp
using command_handler = int (*)(hy_io* io, int fd);

struct command_entry {
  const char* name;  // first field: compare_command relies on it
  const char* help;
  command_handler handler;
};

inline constexpr std::size_t command_count = 9;
extern command_entry command_table[];  // command_count rows
extern const char* help_msg;

int compare_command(const void* a, const void* b);
void sort_command_table();
// The entry named `name` in the sorted table, or null.
command_entry* find_command(const char* name);
void service_handler(const char* command, hy_io* io, int fd);
void send_help(hy_io* io, int fd);

// The handler frame shared by the nine commands.
enum class empty_body {
  read_failure,   // "IO Read failed.", -3024
  no_input_data,  // "No input data.", -3003
  no_arguments,   // the work runs with a null request
};
// What the handler returns after an outcome of the frame itself (the read
// failure, the parse failure, the exception outcome).
enum class frame_return {
  zero,
  outcome_code,  // that outcome's code
};
// How a body the JSON reader refuses by raising is answered (jsoncpp raises
// past 1000 levels of nesting).
enum class raising_reader {
  exception_outcome,  // as any error raised while the command works
  parse_failure,      // Reload_condition and Setup_debug: they have no exception outcome to give
};
struct command_frame {
  const char* name;
  empty_body rule;
  frame_return returns;
  raising_reader raised;
};
// The command's own work: reads `request`, sets the outcome in `reply` and
// returns the handler's code. An exception derived from std::exception gets
// the exception outcome ("UNSPEC error.", -3001) for every command.
using command_work = int (*)(const Json::Value& request, Json::Value& reply);
int run_command(hy_io* io, const command_frame& frame, command_work work);
void set_outcome(Json::Value& reply, const char* result, int error);

// ---- help_print.cpp
// Prints `text` and a line feed on standard output without blocking; what
// the output cannot take at once is dropped and counted in a record.
void print_help_text(const char* text);

// ---- pool.cpp
using pool_iter = std::vector<WmObj*>::iterator;
extern std::vector<WmObj*> wm_obj_pool;
extern std::mutex wm_lck;

// All look-ups and changes below expect wm_lck held by the caller.
pool_iter find_by_dev(const std::string& name);
pool_iter find_by_dev_or_slave(const std::string& name);
pool_iter find_by_slave(const std::string& name);
void erase_object(pool_iter it);
void empty_pool();
enum class pool_step { create, start };
// Creates a monitor object, starts it and appends it to the pool: 0 once it
// is pooled, else the code of the step that failed (*failed says which).
int create_and_pool(const std::string& ifname, const std::string& gateway, uint64_t bandwidth,
                    pool_step* failed = nullptr);
// Takes wm_lck itself: the caller must not hold it.
int reload_monitor_iface(const std::string& path);

// ---- members.cpp
// "bandwidth" of Add_monitor_iface and Reset_iface_bandwidth.
uint64_t bandwidth_of(const Json::Value& member);

// ---- the commands (iface_commands.cpp, reload_commands.cpp, test_commands.cpp)
int Add_monitor_iface(hy_io* io, int fd);
int Del_monitor_iface(hy_io* io, int fd);
int Show_monitor_iface(hy_io* io, int fd);
int Reload_monitor_iface(hy_io* io, int fd);
int Reload_condition(hy_io* io, int fd);
int Reset_iface_bandwidth(hy_io* io, int fd);
int Setup_debug(hy_io* io, int fd);
int Nexthop_Ping_Test(hy_io* io, int fd);
int Rglink_Ping_Test(hy_io* io, int fd);

#endif
