// What every benchmark shares: interleaved timing of the project against its
// reference, and one line per figure that tools/bench gathers into a table.
//
// The machine is shared and noisy, so a figure is never an absolute time
// alone: the project and its reference run in alternating rounds in the same
// process, and each side's median is reported with their ratio.
#ifndef BENCH_COMMON_REPORT_H
#define BENCH_COMMON_REPORT_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Microseconds one call of `work` takes.
template <class Work>
double time_us(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

struct medians {
  double project = 0;
  double reference = 0;
};

// Runs `project` and `reference` alternately, `rounds` times each (which one
// goes first alternates too), and returns the median of each side. Each
// callable returns its own figure for one round (a time, a rate, a size).
template <class Project, class Reference>
medians interleaved(int rounds, Project&& project, Reference&& reference) {
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      ours.push_back(project());
      theirs.push_back(reference());
    } else {
      theirs.push_back(reference());
      ours.push_back(project());
    }
  }
  return {median(ours), median(theirs)};
}

// Whether `project` against `reference` meets `target`, which is one of
//   "<=1.3x"  ">=0.7x"   the ratio project / reference
//   "<=4.0"              the project's figure alone
//   "<=+0.3"             the project's figure minus the reference's
// or two of them joined by "|", met when either is.
inline bool meets(const std::string& target, double project, double reference) {
  const std::size_t bar = target.find('|');
  if (bar != std::string::npos) {
    return meets(target.substr(0, bar), project, reference) ||
           meets(target.substr(bar + 1), project, reference);
  }
  if (target.size() < 3) return false;
  const bool at_most = target.compare(0, 2, "<=") == 0;
  if (!at_most && target.compare(0, 2, ">=") != 0) return false;
  std::string number = target.substr(2);
  double value;
  if (!number.empty() && number.back() == 'x') {
    number.pop_back();
    if (reference == 0) return false;
    value = project / reference;
  } else if (!number.empty() && number[0] == '+') {
    number.erase(0, 1);
    value = project - reference;
  } else {
    value = project;
  }
  const double limit = std::strtod(number.c_str(), nullptr);
  return at_most ? value <= limit : value >= limit;
}

// One figure: a readable line, and a tab-separated "BENCH" line for
// tools/bench (figure, project, reference, unit, ratio, target, verdict).
inline void report(const std::string& figure, double project, double reference,
                   const std::string& unit, const std::string& target) {
  const double ratio = reference != 0 ? project / reference : 0;
  const bool met = meets(target, project, reference);
  std::printf("%-48s %12.3f %12.3f %-6s %7.2fx  target %-14s %s\n", figure.c_str(), project,
              reference, unit.c_str(), ratio, target.c_str(), met ? "met" : "NOT MET");
  std::printf("BENCH\t%s\t%.3f\t%.3f\t%s\t%.2f\t%s\t%s\n", figure.c_str(), project, reference,
              unit.c_str(), ratio, target.c_str(), met ? "met" : "not met");
  std::fflush(stdout);
}

// Runs a benchmark's body: one that fails says why and returns 1 after its
// scopes have unwound, so that the daemons it started (each held by a
// sandbox::child_process) end with it. An exception nobody catches may end
// the process without unwinding, and leave them running.
template <class Body>
int run(Body&& body) {
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}

}  // namespace bench

#endif
