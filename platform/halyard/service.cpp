// A service's life: hy_create, hy_start, hy_stop, hy_free, and its workers.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "service.h"

namespace {

constexpr int max_workers = 64;
constexpr int max_queue_per_worker = 64;

void complain(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "halyard: service \"%s\": %s\n", name.c_str(), why.c_str());
}

void work(hy_service* service) {
  for (;;) {
    hy_io* io = nullptr;
    bool was_full = false;
    {
      std::unique_lock<std::mutex> hold(service->lock);
      // After hy_stop() nothing more is dispatched: the loop refuses what waits.
      service->work.wait(hold, [service] {
        return service->closing || (!service->stop_requested.load() && !service->queue.empty());
      });
      if (service->stop_requested.load() || service->queue.empty()) {
        if (service->closing) return;
        continue;
      }
      was_full = service->queue.size() >= service->queue_slots;
      io = service->queue.front();
      service->queue.pop_front();
    }
    // The loop stops accepting while the queue is full: tell it a slot is free.
    if (was_full) halyard::poke(service);
    service->handler(io->method.c_str(), io, io->fd);
  }
}

void end_workers(hy_service* service) {
  {
    std::lock_guard<std::mutex> hold(service->lock);
    service->closing = true;
  }
  service->work.notify_all();
  for (auto& thread : service->threads) thread.join();
  service->threads.clear();
}

}  // namespace

namespace halyard {

void poke(hy_service* service) {
  const std::uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(service->wake.get(), &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
  // EAGAIN means the counter is already huge: the loop is woken anyway.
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
  service->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!service->wake.valid()) {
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
  if (!service->stop_requested.load()) {
    try {
      for (int i = 0; i < service->workers; ++i) service->threads.emplace_back(work, service);
    } catch (const std::system_error& failure) {
      complain(service->name, std::string("cannot start its workers: ") + failure.what());
      end_workers(service);
      halyard::stop_listening(&service->point);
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
  halyard::poke(service);
}

void hy_free(hy_service* service) {
  if (service == nullptr) return;
  service->stop_requested.store(true);
  end_workers(service);  // waits for handlers still running
  for (hy_io* io : service->queue) {
    ::close(io->fd);
    hy_io_free(io);
  }
  halyard::close_endpoint(&service->point);
  delete service;
}

}  // extern "C"
