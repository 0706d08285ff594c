// The real tavro_wmd with the stand-in of the WAN link library, in a
// sandbox with a network namespace of its own that holds 1024 interfaces
// (veth pairs), each figure against its reference from the same run:
//   - help through the bus against a bare Unix-socket round trip (connect,
//     write the same request bytes, read as many bytes as help answers,
//     close) to an echo server with 4 threads (the service's workers), and
//     with 1;
//   - the same on one CPU, the daemon, the references and this client all
//     pinned to it, against the bare round trip and against the floor
//     server (bench/common/floor_server.h: the system calls a help request
//     cannot avoid, and nothing else);
//   - Show_monitor_iface of everything, per interface, at 256 and 1024
//     interfaces against 16;
//   - Del, Reset and Show of one name for the newest of 1024 against an Add;
//   - Reload of a 1024-record file against the same work in a bare program:
//     the file parsed by the library's reader, the old objects destroyed,
//     each record's object created and started;
//   - the daemon's resident memory idle and after 100k requests.
#include <halyard_client.h>
#include <sched.h>
#include <tavrosetup.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_server.h"
#include "files.h"
#include "floor_server.h"
#include "process.h"
#include "report.h"
#include "sandbox.h"
#include "wait_until.h"

namespace {

constexpr int interfaces = 1024;
const char device_info[] = "/etc/networkmanagement/device_info.json";
const char help_body[] = "";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "wmd_daemon_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string name_of(int i) { return "b" + std::to_string(i); }

void make_interfaces() {
  std::string batch;
  for (int i = 0; i < interfaces; i += 2)
    batch += "link add " + name_of(i) + " type veth peer name " + name_of(i + 1) + "\n";
  sandbox::write_file("/run/bench-links", batch);
  if (sandbox::run({"/bin/sh", "-c", "ip -batch /run/bench-links"}).status != 0)
    fail("cannot make the interfaces");
}

// A WAN information file with the first `count` interfaces.
std::string records_file(int count) {
  const std::string path = "/etc/networkmanagement/wan" + std::to_string(count) + ".json";
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "\"w" + std::to_string(i) + "\": {\"ifname\": \"" + name_of(i) +
            "\", \"ip4_gw\": \"192.0.2.1\", \"tx_rate\": 1000}";
  }
  sandbox::write_file(path, text + "}");
  return path;
}

std::string call(const std::string& method, const std::string& body = "") {
  std::string reply, error;
  if (hy_call("TavroWmd", method, body, &reply, &error, 60000) != HY_CALL_OK)
    fail(method + ": " + error);
  return reply;
}

std::string path_body(const std::string& path) { return "{\"path\": \"" + path + "\"}"; }

struct running_daemon {
  sandbox::child_process process{{sandbox::binary("tavro_wmd"), "foreground"}};
  running_daemon() {
    if (!sandbox::wait_until([] {
          return hy_call("TavroWmd", "help", "", nullptr, nullptr, 1000) == HY_CALL_OK;
        }))
      fail("tavro_wmd does not serve: " + process.err());
  }
  ~running_daemon() {
    process.kill(SIGTERM);
    (void)process.wait();
  }
  // Resident set in MB, as the kernel counts it.
  double rss_mb() const {
    std::ifstream status("/proc/" + std::to_string(process.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    fail("no VmRSS");
  }
};

// Against a bare server with as many threads as the service has workers,
// and against a single-threaded one: a run of calls one after the other
// keeps a lone thread on a warm CPU, while the kernel hands each connection
// to the accept() that has waited longest, usually on another CPU.
void help_against_bare(int threads, const char* figure) {
  const std::size_t reply_size = call("help").size();
  // The bus's request: a 12-byte header, the method name, no body.
  const std::string request(12 + std::strlen("help") + std::strlen(help_body), 'q');
  const bench::bare_server echo("/run/bench-echo.sock", request.size(), 12 + reply_size, threads);
  std::string reply;
  constexpr int calls = 200;
  const bench::medians m = bench::interleaved(
      31,
      [] {
        return bench::time_us([] {
                 for (int i = 0; i < calls; ++i) call("help", help_body);
               }) / calls;
      },
      [&] {
        return bench::time_us([&] {
                 for (int i = 0; i < calls; ++i)
                   if (!echo.round_trip(request, &reply)) fail("echo round trip");
               }) / calls;
      });
  bench::report(figure, m.project, m.reference, "us", "<=1.5x");
}

// Calls one after the other, each side's mean per call in a round.
template <class Call>
double per_call_us(Call call) {
  constexpr int calls = 200;
  return bench::time_us([&] {
           for (int i = 0; i < calls; ++i) call();
         }) / calls;
}

// Help on one CPU, where nothing runs beside it that one side could use
// and the other not: the daemon, the references and this client pinned to
// the CPU this process runs on.
void help_on_one_cpu() {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) fail("sched_getaffinity");
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) fail("sched_setaffinity");
  {
    running_daemon daemon;  // started from this thread: on the same CPU
    const std::string help = call("help");
    // What the daemon writes for it: one record of the same length.
    const std::string record = "[DEBUG] 2025-01-01 00:00:00.000 command: help\n";
    const bench::floor_server floor("BusFloor", help, record, "/var/log/network/floor.log");
    const std::string request(12 + std::strlen("help"), 'q');
    const bench::bare_server echo("/run/bench-echo.sock", request.size(), 12 + help.size(), 1);
    std::string reply;
    const auto help_call = [] { return per_call_us([] { call("help"); }); };
    const bench::medians floor_m = bench::interleaved(31, help_call, [] {
      return per_call_us([] {
        if (hy_call("BusFloor", "help", "", nullptr, nullptr, 60000) != HY_CALL_OK) fail("floor call");
      });
    });
    bench::report("tavro_wmd help vs floor server, 1 CPU", floor_m.project, floor_m.reference, "us",
                  "<=1.25x");
    const bench::medians bare_m = bench::interleaved(31, help_call, [&] {
      return per_call_us([&] {
        if (!echo.round_trip(request, &reply)) fail("echo round trip");
      });
    });
    bench::report("tavro_wmd help vs bare round trip, 1 CPU", bare_m.project, bare_m.reference, "us",
                  "<=1.6x");
  }
  if (sched_setaffinity(0, sizeof all, &all) != 0) fail("sched_setaffinity");
}

double show_all_per_interface(const std::string& file, int count) {
  call("Reload_monitor_iface", path_body(file));
  constexpr int calls = 3;
  return bench::time_us([] {
           for (int i = 0; i < calls; ++i) call("Show_monitor_iface");
         }) / calls / count;
}

void show_all_scaling() {
  const std::string small = records_file(16);
  for (int size : {256, interfaces}) {
    const std::string large = records_file(size);
    const bench::medians m = bench::interleaved(
        9, [&] { return show_all_per_interface(large, size); },
        [&] { return show_all_per_interface(small, 16); });
    bench::report("tavro_wmd Show all per iface, " + std::to_string(size) + " vs 16 (stand-in)",
                  m.project, m.reference, "us", "<=1.5x");
  }
}

void by_name_against_add() {
  call("Reload_monitor_iface", path_body(records_file(0)));
  for (int i = 0; i < interfaces; ++i) {
    call("Add_monitor_iface", "{\"ifname\": \"" + name_of(i) +
                                  "\", \"gateway\": \"192.0.2.1\", \"bandwidth\": 1000}");
  }
  const std::string newest = name_of(interfaces - 1);
  const std::string named = "{\"ifname\": \"" + newest + "\"}";
  std::vector<double> del, add, reset, show;
  for (int round = 0; round < 31; ++round) {
    del.push_back(bench::time_us([&] { call("Del_monitor_iface", named); }));
    add.push_back(bench::time_us([&] {
      call("Add_monitor_iface",
           "{\"ifname\": \"" + newest + "\", \"gateway\": \"192.0.2.1\", \"bandwidth\": 1000}");
    }));
    reset.push_back(bench::time_us([&] {
      call("Reset_iface_bandwidth", "{\"ifname\": \"" + newest + "\", \"bandwidth\": 5}");
    }));
    show.push_back(bench::time_us([&] { call("Show_monitor_iface", named); }));
  }
  const double per_add = bench::median(add);
  bench::report("tavro_wmd Del newest of 1024 vs Add", bench::median(del), per_add, "us", "<=10x");
  bench::report("tavro_wmd Reset newest of 1024 vs Add", bench::median(reset), per_add, "us",
                "<=10x");
  bench::report("tavro_wmd Show newest of 1024 vs Add", bench::median(show), per_add, "us",
                "<=10x");
}

// The library's own work of a reload, in this process: what the daemon adds
// to it is the bus, its pool and its log.
struct bare_reload {
  std::vector<std::unique_ptr<WmObj>> objects;
  void run(const std::string& file) {
    objects.clear();
    wan_info_map map;
    if (get_available_wan_info(map, file, 0) != 0) fail("bare reload: cannot read " + file);
    for (const auto& entry : map) {
      const Json::Value& record = entry.second;
      WmObj* obj = nullptr;
      if (Create_wm_obj(&obj, record.get("ifname", "").asString(),
                        record.get("ip4_gw", "").asString(), record.get("tx_rate", 0).asUInt64()) != 0)
        continue;
      std::unique_ptr<WmObj> owned(obj);
      if (owned->start() == 0) objects.push_back(std::move(owned));
    }
  }
};

void reload_against_bare() {
  const std::string file = records_file(interfaces);
  reopen_setup_logger("/var/log/network/bare-reload.log");
  bare_reload bare;
  bare.run(file);
  call("Reload_monitor_iface", path_body(file));
  const bench::medians m = bench::interleaved(
      15, [&] { return bench::time_us([&] { call("Reload_monitor_iface", path_body(file)); }); },
      [&] { return bench::time_us([&] { bare.run(file); }); });
  bench::report("tavro_wmd Reload 1024 records vs bare program", m.project / 1000,
                m.reference / 1000, "ms", "<=1.3x");
}

// `count` requests from 8 clients, a mix of the commands.
void requests(int count) {
  constexpr int clients = 8;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([c, count] {
      const std::string name = name_of(c);
      const std::string mix[][2] = {
          {"help", ""},
          {"Show_monitor_iface", ""},
          {"Add_monitor_iface", "{\"ifname\": \"" + name + "\", \"gateway\": \"192.0.2.1\", \"bandwidth\": 5}"},
          {"Setup_debug", "{\"debug\": 1}"},
          {"Nexthop_Ping_Test", "{}"},
          {"Del_monitor_iface", "{\"ifname\": \"" + name + "\"}"},
          {"help", "{\"method\": \"Setup_debug\"}"},
      };
      for (int i = 0; i < count / clients; ++i) {
        const auto& request = mix[i % std::size(mix)];
        call(request[0], request[1]);
      }
    });
  }
  for (auto& t : threads) t.join();
}

void resident_memory() {
  sandbox::write_file(device_info, "{}");
  running_daemon daemon;
  call("help");
  const double idle = daemon.rss_mb();
  requests(10000);
  const double warm = daemon.rss_mb();
  requests(90000);
  const double after = daemon.rss_mb();
  bench::report("tavro_wmd RSS idle", idle, 0, "MB", "<=4.0");
  bench::report("tavro_wmd RSS after 100k requests", after, 0, "MB", "<=4.0");
  bench::report("tavro_wmd RSS growth, 10k to 100k requests", after, warm, "MB", "<=+0.1");
}

}  // namespace

int main() {
  sandbox::enter(true);
  sandbox::box_layout layout;
  layout.wan_library = sandbox::wan_link_library::standin;
  sandbox::box box(layout);
  make_interfaces();
  sandbox::write_file(device_info, "{}");
  {
    running_daemon daemon;
    help_against_bare(4, "tavro_wmd help vs bare round trip, 4 threads");
    help_against_bare(1, "tavro_wmd help vs bare round trip, 1 thread");
    show_all_scaling();
    by_name_against_add();
    reload_against_bare();
  }
  help_on_one_cpu();
  resident_memory();
  return 0;
}
