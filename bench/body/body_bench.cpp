// What the JSON check of request bodies costs the real daemons, each run in
// a sandbox of its own: the peak growth of resident memory while 1, 4 or 16
// callers send bodies of the costliest shapes at once, and what is still
// resident 2 s after the last of them was answered, both above the
// daemon's resident memory idle. Then 16 callers of the longest body of
// the costliest shape whose tree the bound still takes, which each daemon
// builds; and for ferryd the longest bodies a script can be given (131071
// bytes), the ones it checks whole.
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bodies.h"
#include "ferryd_scripts.h"
#include "json_body.h"
#include "halyard_client.h"
#include "memory.h"
#include "process.h"
#include "report.h"
#include "sandbox.h"
#include "wait_until.h"

namespace {

constexpr std::size_t mib = 1048576;
constexpr std::size_t longest_argument = 131071;

struct daemon_kind {
  const char* program;
  const char* service;
  const char* method;
  const char* peak_target;
};

const daemon_kind tavro_wmd{"tavro_wmd", "TavroWmd", "Add_monitor_iface", "<=32"};
const daemon_kind ferryd{"ferryd", "ferryd", "echo", "<=48"};

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

// The longest body of arrays nested 997 deep whose tree the bound takes.
std::string longest_taken_nested() {
  std::size_t taken = 0, refused = mib;
  while (refused - taken > 1) {
    const std::size_t length = (taken + refused) / 2;
    if (common::tree_estimate(testkit::nested_arrays(length)) <= common::tree_bound) {
      taken = length;
    } else {
      refused = length;
    }
  }
  return testkit::nested_arrays(taken);
}

// `callers` callers of `kind` at once, each with `body`; the peak growth and
// what is left 2 s after, in MB above idle.
void measure(const daemon_kind& kind, const std::string& shape, const std::string& body,
             int callers, const std::string& label) {
  sandbox::box box;
  if (&kind == &ferryd) bench::install_ferryd_scripts("import sys\nsys.stdout.write('ok\\n')\n");
  sandbox::child_process daemon({sandbox::binary(kind.program), "foreground"});
  const auto small_call = [&kind] {
    return hy_call(kind.service, kind.method, "{}", nullptr, nullptr, 5000) == HY_CALL_OK;
  };
  if (!sandbox::wait_until(small_call))
    throw std::runtime_error(std::string(kind.program) + " does not serve: " + daemon.err());
  // Every worker has run once: their stacks and the code of a request are in.
  std::vector<std::thread> warm;
  for (int i = 0; i < 8; ++i) warm.emplace_back(small_call);
  for (auto& t : warm) t.join();
  const long idle = testkit::resident_kib(daemon.pid());
  testkit::reset_peak_resident(daemon.pid());

  std::vector<std::thread> sending;
  std::vector<int> statuses(static_cast<std::size_t>(callers), -1);
  for (int i = 0; i < callers; ++i) {
    sending.emplace_back([&, i] {
      statuses[static_cast<std::size_t>(i)] =
          hy_call(kind.service, kind.method, body, nullptr, nullptr, 300000);
    });
  }
  for (auto& t : sending) t.join();
  // A crowd past the bus's room for waiting requests is refused with its
  // reason (on a busy machine the handlers fall behind): an answer too, and
  // one that holds no body.
  int refused = 0;
  for (int status : statuses) {
    if (status == HY_CALL_REFUSED) {
      ++refused;
    } else if (status != HY_CALL_OK) {
      throw std::runtime_error(label + ": a caller got status " + std::to_string(status));
    }
  }
  if (refused > 0) std::printf("%d of %d callers refused by the bus\n", refused, callers);
  const long peak = testkit::peak_resident_kib(daemon.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = testkit::resident_kib(daemon.pid());

  const std::string what = std::string(kind.program) + ", " + std::to_string(callers) + " x " +
                           label + " " + shape;
  bench::report(what + ": peak", mb(peak - idle), 0, "MB", kind.peak_target);
  bench::report(what + ": 2 s after", mb(after - idle), 0, "MB", "<=16");
  daemon.kill(SIGTERM);
  daemon.wait();
}

}  // namespace

int main() {
  sandbox::enter();
  return bench::run([] {
    const testkit::body_shape* worst[] = {&testkit::body_shapes[0], &testkit::body_shapes[1]};
    for (const daemon_kind* kind : {&tavro_wmd, &ferryd}) {
      for (const testkit::body_shape* shape : worst) {
        const std::string body = shape->make(mib);
        for (int callers : {1, 4, 16}) measure(*kind, shape->name, body, callers, "1 MiB");
      }
    }
    const std::string taken = longest_taken_nested();
    const std::string taken_label = std::to_string(taken.size()) + " B";
    for (const daemon_kind* kind : {&tavro_wmd, &ferryd})
      measure(*kind, testkit::body_shapes[0].name, taken, 16, taken_label);
    for (const testkit::body_shape* shape : worst) {
      const std::string body = shape->make(longest_argument);
      for (int callers : {4, 16}) measure(ferryd, shape->name, body, callers, "131071 B");
    }
  });
}
