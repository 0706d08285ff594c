// What crowds of callers cost the real daemons, each run in a sandbox of its
// own: the peak growth of the daemon's resident memory while the crowd is at
// it, against what the bus's budgets allow, and what a caller that plays by
// the rules sees meanwhile: its slowest call, and the calls that got neither
// the right reply nor a refusal with its reason. A caller waits for a worker
// 10 s at most, so no call takes longer than its handler's own time and
// about 10 s (under emulation the handlers' time is far longer).
//   - tavro_wmd: 4096 callers that each send a 1 MiB body but its last byte;
//     at a soft limit of 64 descriptors, 256 of them, and 480 idle callers
//     that sent the start of a header;
//   - ferryd: 300 callers that never read their 1 MiB replies, and 40 that
//     never read 16 MiB ones; at 64 descriptors, 200 that never read 512 KiB
//     replies;
//   - ferryd with its four workers on scripts that run on for 30 s.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ferryd_scripts.h"
#include "halyard_client.h"
#include "memory.h"
#include "process.h"
#include "raw_bus.h"
#include "report.h"
#include "sandbox.h"
#include "wait_until.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::size_t mib = 1048576;

const char* const script_source =
    "import sys\n"
    "method = sys.argv[1] if len(sys.argv) > 1 else ''\n"
    "out = sys.stdout.buffer\n"
    "if method == 'sleep':\n"
    "    import time\n"
    "    time.sleep(int(sys.argv[2]))\n"
    "if method == 'print':\n"
    "    left = int(sys.argv[2])\n"
    "    chunk = b'o' * min(left, 1 << 20)\n"
    "    while left > 0:\n"
    "        out.write(chunk[:min(left, len(chunk))])\n"
    "        left -= len(chunk)\n"
    "else:\n"
    "    out.write(b'ok\\n')\n";

void raise_own_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A caller that plays by the rules, calling again and again while a crowd is
// at the service: its slowest call, and the calls that got no proper reply.
class fair_caller {
 public:
  fair_caller(std::string service, std::string method, std::string expected)
      : service_(std::move(service)), method_(std::move(method)), expected_(std::move(expected)) {
    thread_ = std::thread([this] {
      while (!done_) {
        std::string reply, error;
        const auto start = clock_type::now();
        const int status = hy_call(service_.c_str(), method_.c_str(), "{}", &reply, &error, 120000);
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        slowest_ms_ = std::max(slowest_ms_.load(), ms);
        // A refusal says why; a reply that is not the script's is lost.
        if (status == HY_CALL_OK ? reply != expected_ : status != HY_CALL_REFUSED) ++lost_;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~fair_caller() { finish(); }
  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double slowest_ms() const { return slowest_ms_; }
  int lost() const { return lost_; }

 private:
  std::string service_, method_, expected_;
  std::atomic<bool> done_{false};
  std::atomic<double> slowest_ms_{0};
  std::atomic<int> lost_{0};
  std::thread thread_;
};

// Until each of `fds` has something to read or was closed: its reply has
// begun (or its refusal came), so its handler is done with it.
void wait_answered(const std::vector<int>& fds, std::chrono::seconds limit) {
  const auto give_up = clock_type::now() + limit;
  std::vector<bool> answered(fds.size(), false);
  for (std::size_t left = fds.size(); left > 0 && clock_type::now() < give_up;) {
    std::vector<pollfd> polled;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!answered[i]) polled.push_back({fds[i], POLLIN, 0});
    }
    poll(polled.data(), polled.size(), 1000);
    for (std::size_t i = 0, j = 0; i < fds.size(); ++i) {
      if (answered[i]) continue;
      if (polled[j++].revents != 0) {
        answered[i] = true;
        --left;
      }
    }
  }
}

double growth_mb(pid_t pid, long base_kib) {
  return static_cast<double>(testkit::peak_resident_kib(pid) - base_kib) / 1024.0;
}

sandbox::child_process start(const std::string& program, unsigned descriptor_limit) {
  sandbox::child_process::start_options options;
  options.descriptor_limit = descriptor_limit;
  return sandbox::child_process({sandbox::binary(program), "foreground"}, options);
}

// The slowest call a fair caller may see under a crowd: a wait for a worker,
// and a little for the machine.
constexpr const char* slowest_target = "<=12000";

void report_caller(const std::string& who, const std::string& crowd, const fair_caller& caller) {
  bench::report(who + " calls without a reply or a reason, " + crowd, caller.lost(), 0, "calls",
                "<=0");
  bench::report(who + " slowest call, " + crowd, caller.slowest_ms(), 0, "ms", slowest_target);
}

void arriving_bodies(int callers, unsigned descriptor_limit) {
  sandbox::box box;
  sandbox::child_process daemon = start("tavro_wmd", descriptor_limit);
  if (!sandbox::wait_until([] { return hy_call("TavroWmd", "help", "", nullptr, nullptr, 5000) == 0; }))
    throw std::runtime_error("tavro_wmd does not serve: " + daemon.err());
  std::string help;
  hy_call("TavroWmd", "help", "", &help, nullptr, 5000);
  testkit::reset_peak_resident(daemon.pid());
  const long base = testkit::resident_kib(daemon.pid());

  const std::string label = std::to_string(callers) + " bodies arriving" +
                            (descriptor_limit == 64 ? " at 64 descriptors" : "");
  const std::string frame = testkit::request_frame("Show_monitor_iface", std::string(mib, ' '));
  fair_caller caller("TavroWmd", "help", help);
  testkit::crowd crowd;
  testkit::connect_crowd(&crowd, "TavroWmd", callers, frame.substr(0, frame.size() - 1));
  if (crowd.fds.empty()) throw std::runtime_error("cannot connect the crowd");
  testkit::send_rest(&crowd, std::chrono::seconds(300), {});
  caller.finish();
  if (descriptor_limit != 64) {
    bench::report("tavro_wmd peak growth, " + label, growth_mb(daemon.pid(), base), 0, "MB", "<=32");
  }
  report_caller("tavro_wmd", label, caller);
  daemon.kill(SIGTERM);
  daemon.wait();
}

// Idle callers at the lowest limit, connected as fast as eight threads can:
// each sends the start of a header and no more.
void idle_arrivals() {
  sandbox::box box;
  sandbox::child_process daemon = start("tavro_wmd", 64);
  if (!sandbox::wait_until([] { return hy_call("TavroWmd", "help", "", nullptr, nullptr, 5000) == 0; }))
    throw std::runtime_error("tavro_wmd does not serve: " + daemon.err());
  std::string help;
  hy_call("TavroWmd", "help", "", &help, nullptr, 5000);
  fair_caller caller("TavroWmd", "help", help);
  const std::vector<int> crowd = testkit::connect_idle_callers("TavroWmd", 8, 60);
  // Until the last of them was refused for the others or ran out of time.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  caller.finish();
  report_caller("tavro_wmd", "480 idle arrivals at 64 descriptors", caller);
  for (int fd : crowd) close(fd);
  daemon.kill(SIGTERM);
  daemon.wait();
}

// Every worker on a script that runs on: callers wait for one, and hear why
// they are not served.
void busy_workers() {
  sandbox::box box;
  bench::install_ferryd_scripts(script_source);
  sandbox::child_process daemon = start("ferryd", 1024);
  if (!sandbox::wait_until([] { return hy_call("ferryd", "ok", "{}", nullptr, nullptr, 5000) == 0; }))
    throw std::runtime_error("ferryd does not serve: " + daemon.err());
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.emplace_back([] { hy_call("ferryd", "sleep", "30", nullptr, nullptr, 120000); });
  }
  fair_caller caller("ferryd", "ok", "ok\n");
  for (auto& sleeper : sleepers) sleeper.join();
  caller.finish();
  report_caller("ferryd", "every worker on a 30 s script", caller);
  daemon.kill(SIGTERM);
  daemon.wait();
}

void unread_replies(const std::string& label, int callers, std::size_t size,
                    unsigned descriptor_limit, const std::string& growth_target) {
  sandbox::box box;
  bench::install_ferryd_scripts(script_source);
  sandbox::child_process daemon = start("ferryd", descriptor_limit);
  if (!sandbox::wait_until([] { return hy_call("ferryd", "ok", "{}", nullptr, nullptr, 5000) == 0; }))
    throw std::runtime_error("ferryd does not serve: " + daemon.err());
  testkit::reset_peak_resident(daemon.pid());
  const long base = testkit::resident_kib(daemon.pid());

  const std::string frame = testkit::request_frame("print", std::to_string(size));
  std::vector<int> crowd;
  for (int i = 0; i < callers; ++i) {
    const int fd = testkit::connect_service("ferryd");
    if (fd < 0) throw std::runtime_error("cannot connect caller " + std::to_string(i));
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    crowd.push_back(fd);
  }
  fair_caller caller("ferryd", "ok", "ok\n");
  wait_answered(crowd, std::chrono::seconds(600));
  caller.finish();
  bench::report("ferryd peak growth, " + label, growth_mb(daemon.pid(), base), 0, "MB",
                growth_target);
  report_caller("ferryd", label, caller);
  for (int fd : crowd) close(fd);
  daemon.kill(SIGTERM);
  daemon.wait();
}

}  // namespace

int main() {
  sandbox::enter();
  return bench::run([] {
    raise_own_descriptor_limit();
    // A device's usual soft limit, and the lowest the daemons are run with.
    arriving_bodies(4096, 1024);
    arriving_bodies(256, 64);
    idle_arrivals();
    unread_replies("300 unread 1 MiB replies", 300, mib, 1024, "<=48");
    unread_replies("40 unread 16 MiB replies", 40, 16 * mib, 1024, "<=96");
    unread_replies("200 unread 512 KiB replies at 64 descriptors", 200, mib / 2, 64, "<=48");
    busy_workers();
  });
}
