// A service's life: hy_create, hy_start, hy_stop, hy_free.
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "service.h"

namespace {

constexpr int max_workers = 64;
constexpr int max_queue_per_worker = 64;
constexpr std::size_t most_reading = 4096;
// Descriptors left for the handlers when the limit lowers most_reading.
constexpr std::size_t spare_descriptors = 64;
constexpr std::size_t spare_per_worker = 4;

void complain(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "halyard: service \"%s\": %s\n", name.c_str(), why.c_str());
}

// How many connections the loop may read at once under this process's
// descriptor limit: most_reading, fewer when the limit is lower.
std::size_t reading_bound(int workers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most_reading;
  const std::size_t spare = spare_descriptors + spare_per_worker * static_cast<std::size_t>(workers);
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return std::clamp<std::size_t>(soft > spare ? soft - spare : 0, 16, most_reading);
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

void ring(const unique_fd& bell, std::uint64_t count) {
  ssize_t rc;
  do {
    rc = ::write(bell.get(), &count, sizeof count);
  } while (rc < 0 && errno == EINTR);
  // EAGAIN means the counter is already huge: whoever waits is woken anyway.
}

}  // namespace halyard

extern "C" {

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
  service->max_reading = reading_bound(service->workers);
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
  for (hy_io* io : service->ready) {
    ::close(io->fd);
    hy_io_free(io);
  }
  halyard::close_endpoint(&service->point);
  delete service;
}

}  // extern "C"
