// A service's life: hy_create, hy_start, hy_stop, hy_free.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "close_on_exec.h"
#include "service.h"

namespace {

// Descriptors the loop's side may hold under this process's soft limit.
std::size_t loop_descriptor_budget(int workers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return halyard::most_descriptors;
  }
  // What cannot be counted counts as many.
  const std::size_t set_aside = common::count_open_descriptors(64) + halyard::spare_descriptors +
                                halyard::reserve_per_worker * static_cast<std::size_t>(workers);
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > set_aside ? std::min(soft - set_aside, halyard::most_descriptors) : 0;
}

// What waits or was handed over when the loop is not there to take it (it
// never ran, or could not start): refused, or let go.
void drop_unserved(hy_service* service, halyard::io_list* connections) {
  while (hy_io* io = connections->pop_front()) {
    service->budgets.release(io->counted);
    if (io->handed_reply) {
      io->conn.reset();
      halyard::let_go(io);  // the handler's hold stays
    } else {
      halyard::send_refusal(io->conn.get(), halyard::status_refused, halyard::stopping_reason);
      delete io;
    }
  }
}

// Ends the workers: they leave accept() and the hand-off, and are joined
// once their handlers have returned.
void end_workers(hy_service* service) {
  halyard::io_list left;
  service->handoff.stop(&left, &left);
  do {
    drop_unserved(service, &left);
    service->handoff.take_handed(&left);
  } while (!left.empty() || !service->handoff.end_loop());
  halyard::stop_listening(&service->point);
  for (pthread_t thread : service->threads) ::pthread_join(thread, nullptr);
  service->threads.clear();
}

// 0, or the errno of the thread that could not be started.
int start_workers(hy_service* service) {
  for (int i = 0; i < service->workers; ++i) {
    pthread_t thread;
    const int rc = halyard::start_thread(&thread, halyard::work, service, false);
    if (rc != 0) return rc;
    service->threads.push_back(thread);  // within what hy_create reserved
  }
  return 0;
}

}  // namespace

namespace halyard {

void complain(const char* name, const char* why, const char* detail) {
  std::fprintf(stderr, "halyard: service \"%s\": %s%s%s\n", name, why, *detail ? ": " : "", detail);
}

}  // namespace halyard

namespace {

using halyard::complain;

// hy_create but for the checks of its arguments.
hy_service* create(const char* name, int workers, int queue, hy_handler handler) {
  std::unique_ptr<hy_service> service(new hy_service);
  service->name = name;
  const std::string busy = "all " + std::to_string(workers) + " handlers busy";
  service->busy_reason = busy + " for " + std::to_string(halyard::worker_wait.count()) + " s";
  service->no_room_reason = busy + ", and no room left to wait for one";
  service->threads.reserve(static_cast<std::size_t>(workers));
  service->handler = handler;
  service->workers = workers;
  service->queue = queue;
  if (service->core.open() != 0) {
    complain(name, "cannot make its event loop", std::strerror(errno));
    return nullptr;
  }
  const std::string why = halyard::open_endpoint(name, &service->point);
  if (!why.empty()) {
    complain(name, why.c_str());
    return nullptr;
  }
  return service.release();
}

}  // namespace

extern "C" {

hy_service* hy_create(const char* name, int workers, int queue, hy_handler handler) {
  const char* label = name != nullptr ? name : "";
  if (name == nullptr || handler == nullptr) {
    complain(label, "no name or no handler");
    return nullptr;
  }
  if (workers < 1 || workers > halyard::max_workers || queue < 1 ||
      queue > halyard::max_queue_per_worker) {
    complain(label, "workers and queue must each be 1 to 64");
    return nullptr;
  }
  try {
    return create(name, workers, queue, handler);
  } catch (const std::bad_alloc&) {
    complain(label, "out of memory");
    return nullptr;
  }
}

int hy_start(hy_service* service) {
  // Even a program whose service failed gets its signals delivered.
  halyard::start_signal_dispatcher();
  if (service == nullptr) return -1;
  const char* name = service->name.c_str();
  if (service->started.exchange(true)) {
    complain(name, "hy_start called twice");
    return -1;
  }
  const std::size_t descriptors = loop_descriptor_budget(service->workers);
  service->budgets.set_budget(descriptors,
                              static_cast<std::size_t>(service->workers) *
                                  static_cast<std::size_t>(service->queue));
  service->loop.reset(new (std::nothrow) halyard::serving_loop(service));
  // Every connection of the loop holds a descriptor in its budget, and at
  // most the connections handed over and not yet counted, and one just
  // accepted, pass it; besides them the loop's own four timers.
  if (!service->loop ||
      service->core.reserve_timers(descriptors + halyard::spare_descriptors + 4) != 0) {
    complain(name, "cannot serve", "out of memory");
    end_workers(service);
    return -1;
  }
  if (!service->core.stop_requested()) {
    const int rc = start_workers(service);
    if (rc != 0) {
      complain(name, "cannot start its workers", std::strerror(rc));
      end_workers(service);
      return -1;
    }
  }
  const int rc = halyard::run_loop(service);
  if (rc != 0) complain(name, "cannot serve", std::strerror(errno));
  return rc;
}
void hy_stop(hy_service* service) {
  if (service != nullptr) service->core.request_stop();
}

void hy_free(hy_service* service) {
  if (service == nullptr) return;
  end_workers(service);  // waits for handlers still running
  halyard::close_endpoint(&service->point);
  delete service;
}

}  // extern "C"
