// Signals delivered as ordinary calls.
//
// The asynchronous handler, run on whichever thread the kernel picks, only
// writes the signal number to a non-blocking self-pipe. One dispatcher thread
// per process reads the pipe and runs the callback. It is started by
// hy_start() (not by hy_signal()), so a signal that arrives before the service
// exists waits in the pipe until the callback can act on it. It never ends and
// nothing waits for it: a callback may block on a mutex the main thread holds
// while it frees the service without deadlocking anyone.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "service.h"

namespace {

constexpr int max_signal = 64;

// Written under setup_mutex, read by the asynchronous handler: lock-free atomics.
std::atomic<int> pipe_read{-1};
std::atomic<int> pipe_write{-1};
std::atomic<hy_signal_callback> callbacks[max_signal + 1];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

std::mutex setup_mutex;
pid_t dispatcher_pid = 0;  // the process whose dispatcher runs; guarded by setup_mutex

void on_signal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  // A full pipe drops the signal; thousands are already waiting then.
  ssize_t ignored = ::write(pipe_write.load(std::memory_order_relaxed), &byte, 1);
  (void)ignored;
  errno = saved;
}

// The dispatcher thread: reads the pipe for good.
void* dispatch(void*) {
  const int fd = pipe_read.load();
  unsigned char numbers[64];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) continue;  // EINTR
    ssize_t got = ::read(fd, numbers, sizeof numbers);
    if (got <= 0) continue;  // EAGAIN or EINTR
    for (ssize_t i = 0; i < got; ++i) {
      if (numbers[i] > max_signal) continue;
      hy_signal_callback callback = callbacks[numbers[i]].load();
      if (callback != nullptr) callback(numbers[i]);
    }
  }
}

// A forked child gets a pipe of its own: its signals must not reach the
// parent's dispatcher, and it has no dispatcher yet.
void after_fork_in_child() {
  int fds[2];
  if (pipe_write.load() < 0 || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::close(pipe_read.exchange(fds[0]));
  ::close(pipe_write.exchange(fds[1]));
  dispatcher_pid = 0;
}

// Called with setup_mutex held.
int make_pipe() {
  if (pipe_write.load() >= 0) return 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  pipe_read.store(fds[0]);
  pipe_write.store(fds[1]);
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
  return 0;
}

}  // namespace

namespace halyard {

void start_signal_dispatcher() {
  std::lock_guard<std::mutex> hold(setup_mutex);
  if (dispatcher_pid == ::getpid() || make_pipe() != 0) return;
  pthread_t thread;
  // On failure the signals stay in the pipe; the next hy_start() tries again.
  if (start_thread(&thread, dispatch, nullptr, true) == 0) {
    dispatcher_pid = ::getpid();
  }
}

}  // namespace halyard

extern "C" int hy_signal(int signo, hy_signal_callback callback) {
  if (signo <= 0 || signo > max_signal || callback == nullptr) return -1;
  std::lock_guard<std::mutex> hold(setup_mutex);
  if (make_pipe() != 0) return -1;
  callbacks[signo].store(callback);
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signo, &action, nullptr) == 0 ? 0 : -1;
}
