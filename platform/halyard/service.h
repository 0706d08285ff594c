// The service handle, shared by its life cycle (service.cpp) and its event
// loop (loop.cpp).
//
// Threads: the thread in hy_start() runs the event loop: it accepts, reads
// requests and pushes complete ones onto `queue`. `workers` worker threads
// pop them and run the handler. hy_stop() may run on any thread: it only sets
// `stop_requested` and pokes `wake`. `lock` guards `queue` and `closing`.
#ifndef PLATFORM_HALYARD_SERVICE_H
#define PLATFORM_HALYARD_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "halyard_internal.h"

struct hy_service {
  std::string name;
  hy_handler handler = nullptr;
  int workers = 0;
  std::size_t queue_slots = 0;  // workers * complete requests that may wait per worker
  halyard::endpoint point;
  halyard::unique_fd wake;  // eventfd: hy_stop(), and a queue slot freed
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> started{false};

  std::mutex lock;
  std::condition_variable work;
  std::deque<hy_io*> queue;  // complete requests, each owning its descriptor
  bool closing = false;      // set once the loop has ended: workers leave when idle

  std::vector<std::thread> threads;  // only hy_start() and hy_free() touch it
};

namespace halyard {

// Serves until stop_requested; then answers what is still queued with a
// refusal, sets `closing` and stops listening. 0, or -1 when it cannot run.
int run_loop(hy_service* service);

// Wakes the event loop.
void poke(hy_service* service);

}  // namespace halyard

#endif
