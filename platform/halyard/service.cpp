// A service's life: hy_create, hy_start, hy_stop, hy_free.
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file_io.h"
#include "service.h"

namespace {

constexpr int max_workers = 64;
constexpr int max_queue_per_worker = 64;
// Descriptors set aside besides those open at hy_start: for each worker, its
// connection and what its handler opens meanwhile (a child's pipes, a file
// it reads); for the process, what it opens later (a log file reopened, a
// rotation script's pipes, the loop's own wake-up connections, the few
// connections handed to the loop and not taken yet).
constexpr std::size_t reserve_per_worker = 8;
constexpr std::size_t spare_descriptors = 16;
// Far more than the loop can use: 4096 connections read and 256 replies.
constexpr std::size_t most_held = 8192;

// Descriptors this process has open now; what cannot be counted counts as many.
std::size_t descriptors_open() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 64;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the one reading the folder
}

// Descriptors the loop's side may hold under this process's soft limit.
std::size_t loop_descriptor_budget(int workers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most_held;
  // The loop's epoll set is made after this count.
  const std::size_t set_aside = descriptors_open() + 1 + spare_descriptors +
                                reserve_per_worker * static_cast<std::size_t>(workers);
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > set_aside ? std::min(soft - set_aside, most_held) : 0;
}

void end_workers(hy_service* service) {
  service->stop_requested.store(true);
  halyard::ring(service->stop);
  halyard::stop_listening(&service->point);  // ends their accept()
  for (pthread_t thread : service->threads) ::pthread_join(thread, nullptr);
  service->threads.clear();
}

std::string start_workers(hy_service* service) {
  for (int i = 0; i < service->workers; ++i) {
    pthread_t thread;
    const int rc = halyard::start_thread(&thread, halyard::work, service, false);
    if (rc != 0) return std::string("cannot start its workers: ") + std::strerror(rc);
    service->threads.push_back(thread);
  }
  return {};
}

}  // namespace

namespace halyard {

void complain(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "halyard: service \"%s\": %s\n", name.c_str(), why.c_str());
}

void ring(const unique_fd& bell, std::uint64_t count) {
  (void)common::write_some(bell.get(), &count, sizeof count);
  // EAGAIN means the counter is already huge: whoever waits is woken anyway.
}

}  // namespace halyard

extern "C" {

using halyard::complain;

hy_service* hy_create(const char* name, int workers, int queue, hy_handler handler) {
  const std::string label = name != nullptr ? name : "";
  if (name == nullptr || handler == nullptr) {
    complain(label, "no name or no handler");
    return nullptr;
  }
  if (workers < 1 || workers > max_workers || queue < 1 || queue > max_queue_per_worker) {
    complain(label, "workers and queue must each be 1 to 64");
    return nullptr;
  }
  auto service = std::make_unique<hy_service>();
  service->name = label;
  service->handler = handler;
  service->workers = workers;
  service->queue_slots = static_cast<std::size_t>(workers) * static_cast<std::size_t>(queue);
  service->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  service->loop_bell.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!service->stop.valid() || !service->loop_bell.valid()) {
    complain(label, std::string("cannot make an eventfd: ") + std::strerror(errno));
    return nullptr;
  }
  const std::string why = halyard::open_endpoint(label, &service->point);
  if (!why.empty()) {
    complain(label, why);
    return nullptr;
  }
  return service.release();
}

int hy_start(hy_service* service) {
  // Even a program whose service failed gets its signals delivered.
  halyard::start_signal_dispatcher();
  if (service == nullptr) return -1;
  if (service->started.exchange(true)) {
    complain(service->name, "hy_start called twice");
    return -1;
  }
  service->descriptor_budget = loop_descriptor_budget(service->workers);
  if (!service->stop_requested.load()) {
    const std::string why = start_workers(service);
    if (!why.empty()) {
      complain(service->name, why);
      end_workers(service);
      std::lock_guard<std::mutex> hold(service->lock);
      service->loop_ended = true;
      return -1;
    }
  }
  const int rc = halyard::run_loop(service);
  if (rc != 0) complain(service->name, std::string("cannot serve: ") + std::strerror(errno));
  return rc;
}

void hy_stop(hy_service* service) {
  if (service == nullptr) return;
  service->stop_requested.store(true);
  halyard::ring(service->stop);
}

void hy_free(hy_service* service) {
  if (service == nullptr) return;
  end_workers(service);  // waits for handlers still running
  halyard::close_endpoint(&service->point);
  delete service;
}

}  // extern "C"
