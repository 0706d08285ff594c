// A process's memory as the kernel counts it, for the tests and benchmarks
// that bound what a crowd of callers costs.
#ifndef TESTKIT_MEMORY_H
#define TESTKIT_MEMORY_H

#include <sys/types.h>

namespace testkit {

// Resident memory now (VmRSS) and its peak (VmHWM) of `pid`, in KiB; 0 when
// they cannot be read.
long resident_kib(pid_t pid);
long peak_resident_kib(pid_t pid);

// Starts the peak anew from what is resident now.
void reset_peak_resident(pid_t pid);

}  // namespace testkit

#endif
