/*
 * Runs a bus service inside the test process and gives tests the means to drive and watch it. A
 * running_service creates the service and serves it on its own thread; handler() reads each
 * request, picks a behaviour by method name, then gives back the request and its descriptor. The
 * blocking methods share one mutex and condition variable with held_now(), release_held() and
 * reset(), and atomic counters show how far handlers have got. The raw helpers build frames and
 * decode answers byte by byte, and both descriptor listings yield the same kind of map, so they
 * can be compared.
 */
#include "example_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "file_io.h"
#include "raw_bus.h"
#include "spawn_child.h"

extern char** environ;

namespace example {

std::atomic<int> handler_calls{0};
std::atomic<int> handlers_finished{0};
std::atomic<int> reply_failures{0};
std::atomic<int> gate_size{4};

namespace {

std::mutex mutex;
std::condition_variable changed;
// Guarded by mutex, like the two below. Handlers leaving the gate do not lower it: if they did,
// the count could fall under gate_size before the others woke and looked. Only reset() zeroes it.
int inside_gate = 0;
int holding = 0;
bool released = false;

// Bounds both waits in handler(), so that a test which never fills the gate or releases "hold"
// fails instead of hanging.
constexpr auto handler_patience = std::chrono::seconds(20);

void write_reply(hy_io* io, const std::string& text) {
  hy_io_write(io, text.data(), static_cast<int>(text.size()));
}

std::string run_listing() {
  int out[2];
  // Both ends close on exec, so the pipe itself does not show up in the child's listing; the child
  // gets only the copy made as descriptor 1, which dup2 leaves without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  common::unique_fd read_end(out[0]), write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  char ls[] = "ls", dash_l[] = "-l", path[] = "/proc/self/fd";
  char* argv[] = {ls, dash_l, path, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/ls", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the read: while this process holds a write end, the read sees no end of file,
  // even after ls has exited.
  write_end.reset();
  std::string listing;
  (void)common::read_to_end(read_end.get(), &listing, common::no_limit);
  read_end.reset();
  // There is a child to wait for only when the spawn succeeded. After a failure nobody holds the
  // write end, so the read above has ended at once.
  if (rc != 0) return "spawn failed";
  (void)common::wait_child(pid);
  return listing;
}

void handler(const char* method, hy_io* io, int fd) {
  ++handler_calls;
  const std::string name = method;
  // Starts negative, so a read that leaves it unset fails the check below.
  int length = -1;
  char* text = hy_io_read(io, &length);
  // The daemons copy the body up to its NUL: it must be there, right after it.
  std::string body;
  if (text != nullptr && length >= 0 && text[length] == '\0') {
    body.assign(text, static_cast<std::size_t>(length));
  } else {
    body = "unterminated body";
  }
  // The request's buffer also carries the reply. It is emptied after the body was copied, so that
  // "empty" answers nothing rather than the request's own body.
  hy_io_realloc(io, 0);
  bool reply = true;
  if (name == "echo") {
    write_reply(io, body);
  } else if (name == "first3") {
    write_reply(io, body);
    hy_io_realloc(io, 3);
  } else if (name == "empty") {
  } else if (name == "silent") {
    reply = false;
  } else if (name == "cut") {
    // The header is the four bytes read_reply() looks for, a zero status and a length of 100 in
    // network byte order; only 10 bytes follow.
    unsigned char header[12] = {'H', 'Y', 'R', '1', 0, 0, 0, 0, 0, 0, 0, 100};
    ssize_t ignored = write(fd, header, sizeof header);
    ignored = write(fd, "0123456789", 10);
    (void)ignored;
    reply = false;
  } else if (name == "trickle") {
    // One byte every 100 ms of a 40-byte reply: each read of the caller
    // gets something well within any time-out, the whole takes 4 s.
    unsigned char header[12] = {'H', 'Y', 'R', '1', 0, 0, 0, 0, 0, 0, 0, 40};
    // A caller that gave up has closed its end. Without MSG_NOSIGNAL the next send could kill the
    // test process with SIGPIPE; with it, send fails and the loop ends.
    bool open = send(fd, header, sizeof header, MSG_NOSIGNAL) == 12;
    for (int i = 0; open && i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open = send(fd, "t", 1, MSG_NOSIGNAL) == 1;
    }
    reply = false;
  } else if (name == "big") {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) write_reply(io, chunk);
    // Past the bound: must fail and leave the reply as it is.
    if (hy_io_write(io, "!", 1) != 0) write_reply(io, "bound not kept");
  } else if (name == "sized") {
    write_reply(io, std::string(std::strtoul(body.c_str(), nullptr, 10), 's'));
  } else if (name == "gate") {
    std::unique_lock<std::mutex> hold(mutex);
    ++inside_gate;
    changed.notify_all();
    // The wait lets go of the mutex, so others can enter. With gate_size 4, three handlers sleep
    // and the fourth finds the condition true at once; one that waits out its patience answers
    // "alone".
    bool together = changed.wait_for(hold, handler_patience, [] { return inside_gate >= gate_size; });
    write_reply(io, together ? "together" : "alone");
  } else if (name == "hold") {
    std::unique_lock<std::mutex> hold(mutex);
    ++holding;
    changed.notify_all();
    changed.wait_for(hold, handler_patience, [] { return released; });
    --holding;
    write_reply(io, body.empty() ? "held" : std::string(std::strtoul(body.c_str(), nullptr, 10), 'h'));
  } else if (name == "spawn") {
    write_reply(io, run_listing());
  } else {
    write_reply(io, "unknown method");
  }
  // The methods that clear `reply` either send nothing or wrote their bytes to fd themselves, so
  // hy_reply() must not add a second answer.
  if (reply && hy_reply(io) != 0) ++reply_failures;
  hy_io_free(io);
  close(fd);
  ++handlers_finished;
}

}  // namespace

running_service::running_service(const std::string& name, int workers, int queue,
                                 hy_handler handler_of_service) {
  service_ = hy_create(name.c_str(), workers, queue,
                       handler_of_service != nullptr ? handler_of_service : handler);
  if (service_ == nullptr) throw std::runtime_error("hy_create failed for " + name);
  // A thread of its own that allocates nothing from here on: the tests of
  // allocation failures count what the service allocates.
  const auto serve = [](void* self) -> void* {
    auto* me = static_cast<running_service*>(self);
    me->start_result_ = hy_start(me->service_);
    return nullptr;
  };
  serving_started_ = pthread_create(&serving_, nullptr, serve, this) == 0;
  if (!serving_started_) throw std::runtime_error("cannot start serving " + name);
}

// Can be called again, as the destructor does: the flag prevents a second join, and the stored
// result is returned once more.
int running_service::stop() {
  hy_stop(service_);
  if (serving_started_) pthread_join(serving_, nullptr);
  serving_started_ = false;
  return start_result_;
}

running_service::~running_service() {
  // Joins the serving thread first, so that hy_start() is no longer using the service when it is
  // freed.
  stop();
  hy_free(service_);
}

int held_now() {
  std::lock_guard<std::mutex> hold(mutex);
  return holding;
}

void release_held() {
  {
    // Set under the mutex, so that a handler cannot test the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
  }
  changed.notify_all();
}

void reset() {
  // The call and finish counters are not reset here; tests compare them with a value taken
  // earlier.
  std::lock_guard<std::mutex> hold(mutex);
  released = false;
  inside_gate = 0;
  gate_size = 4;
}

std::string frame(std::uint32_t magic, std::uint32_t method_length, std::uint32_t body_length,
                  const std::string& rest) {
  // The lengths are taken as given, not from `rest`, so a frame can lie about what follows it.
  const std::uint32_t words[3] = {htonl(magic), htonl(method_length), htonl(body_length)};
  std::string out(reinterpret_cast<const char*>(words), sizeof words);
  return out + rest;
}

std::string request(const std::string& method, const std::string& body) {
  return testkit::request_frame(method, body);
}

std::string bus_dir() { return std::getenv("HALYARD_BUS_DIR"); }

int connect_raw(const std::string& service) {
  const int fd = testkit::connect_service(service);
  if (fd < 0) return -1;
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

raw_reply read_reply(int fd) {
  std::string bytes;
  // Up to the end, a reset or our 20 s limit.
  (void)common::read_to_end(fd, &bytes, common::no_limit);
  raw_reply reply;
  reply.received = bytes.size();
  if (bytes.size() >= 12) {
    std::uint32_t words[3];
    std::memcpy(words, bytes.data(), sizeof words);
    // Also demands that the promised length arrived. For "cut", 22 bytes came, 10 of them after
    // the header, against a promised 100: framed is false, yet text holds the 10.
    reply.framed = ntohl(words[0]) == 0x48595231 && ntohl(words[2]) == bytes.size() - 12;
    reply.status = ntohl(words[1]);
    reply.text = bytes.substr(12);
  }
  return reply;
}

raw_reply exchange_raw(const std::string& service, const std::string& bytes) {
  int fd = connect_raw(service);
  if (fd < 0) return {};
  // A refusal may come before everything was sent: the bus stops reading.
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Tells the service that no more will come while leaving this side able to read the answer.
  shutdown(fd, SHUT_WR);
  raw_reply reply = read_reply(fd);
  close(fd);
  return reply;
}

std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The folder's own descriptor is open only for this scan.
    if (fd == dirfd(dir)) continue;
    char target[512];
    ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
    out[fd] = n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
  }
  closedir(dir);
  return out;
}

std::map<int, std::string> parse_listing(const std::string& listing) {
  std::map<int, std::string> out;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    start = end + 1;
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // In "... 64 00:00 3 -> pipe:[7]" the last blank before the arrow precedes the 3; atoi stops
    // at the next blank. The "total 0" line has no arrow and was skipped.
    const std::size_t blank = line.rfind(' ', arrow - 1);
    out[std::atoi(line.c_str() + blank + 1)] = line.substr(arrow + 4);
  }
  return out;
}

}  // namespace example
