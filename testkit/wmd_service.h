// tavro_wmd's own dispatch, pool and commands serving "TavroWmd" on the real
// bus from a thread of this process, through the daemon's own steps
// (create_service, serve_service, finish_service). Used by the in-process tests, the benchmark and the fuzz target;
// the program links the WAN link library it wants (mostly the test double).
// Needs a sandbox (the bus folder and the log are the daemon's fixed paths).
#ifndef TESTKIT_WMD_SERVICE_H
#define TESTKIT_WMD_SERVICE_H

#include <halyard.h>

#include <string>

namespace wmd_service {

// Points the log stream at the daemon's log file, sorts the command table,
// creates the service and serves it from a thread; returns once "help" is
// answered. Empty, or why it could not. `handler` stands in for the
// daemon's service_handler when a test wraps it.
std::string start(hy_handler handler = nullptr);

// Runs the stop callback as the bus would, then finish().
void stop();

// Waits for the service to end (after the stop callback ran), then
// finish_service(); once it returns no handler runs.
void finish();

// Whether the service is started and not yet finished.
bool running();

}  // namespace wmd_service

#endif
