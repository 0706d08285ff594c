/*
 * Runs programs under a small address space, many at a time, and tells from status and error text
 * whether a run was refused for lack of memory. The limit is only a prefix to the command line, so
 * whatever starts processes can use the result.
 */
#include "address_limit.h"

#include <cstdlib>
#include <thread>

#include "sanitizers.h"

namespace testkit {

std::string address_limit_unavailable() {
  if (sanitized) return "a sanitized program's shadow memory alone passes the limit";
  if (std::getenv("ROUTER_TEST_EMULATOR") != nullptr)
    return "the emulator's own reservation passes the limit";
  return "";
}

std::vector<std::string> under_address_limit(std::size_t bytes, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/bin/prlimit", "--as=" + std::to_string(bytes), "--"});
  return argv;
}

std::vector<sandbox::run_result> run_at_once(int count, const std::vector<std::string>& argv,
                                         const std::string& input) {
  // Sized in full before the first thread starts: each thread writes through a reference to its
  // own element.
  std::vector<sandbox::run_result> results(static_cast<std::size_t>(count));
  std::vector<std::thread> runs;
  for (auto& result : results)
    runs.emplace_back([&result, &argv, &input] { result = sandbox::run(argv, {{}, input}); });
  for (auto& run : runs) run.join();
  return results;
}

bool refused_for_memory(const sandbox::run_result& hyctl) {
  return hyctl.status == 4 &&
         hyctl.err.find("refused the request: out of memory") != std::string::npos;
}

}  // namespace testkit
