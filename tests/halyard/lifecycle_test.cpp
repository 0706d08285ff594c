// A service's life: the names and folders it accepts, one live server per
// name, stale sockets, and hy_stop/hy_free from any thread at any moment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "example_service.h"
#include "halyard_client.h"
#include "sandbox.h"

namespace {

// For services that are created but not meant to answer. It still gives back the request and the
// descriptor, as a handler must.
void nothing(const char*, hy_io* io, int fd) {
  hy_io_free(io);
  close(fd);
}

// Points the bus at another folder for one test. Only this test's thread
// reads the environment meanwhile.
class other_bus_dir {
 public:
  // The old folder is copied before setenv() replaces it. Declare this object ahead of any service
  // in the test: locals are destroyed in reverse, so the service then ends while the variable
  // still names its folder.
  explicit other_bus_dir(const std::string& dir) : saved_(example::bus_dir()) {
    setenv("HALYARD_BUS_DIR", dir.c_str(), 1);
  }
  ~other_bus_dir() { setenv("HALYARD_BUS_DIR", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// A folder beside the bus folder, removed with it when the program ends.
std::string scratch_dir() {
  const std::string bus = example::bus_dir();
  // For a bus folder "/t/bus" the pattern is "/t/dir.XXXXXX"; mkdtemp() fills in the X's in place,
  // so `pattern` becomes the real path. An empty string reports failure.
  std::string pattern = bus.substr(0, bus.rfind('/')) + "/dir.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  // mkdtemp() creates the folder with mode 0700; this lets other users pass through it.
  chmod(pattern.c_str(), 0755);
  return pattern;
}

// A socket file whose server is gone, as a killed server leaves it.
void leave_stale_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The added one copies the terminating NUL. The path must fit sun_path, which is 108 bytes on
  // Linux.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  listen(fd, 1);
  // Closing does not remove the file that bind() made: the path stays, and connecting to it is
  // refused.
  close(fd);
}

bool call_ok(const std::string& service) {
  std::string reply, error;
  return hy_call(service, "echo", "hi", &reply, &error, 20000) == HY_CALL_OK && reply == "hi";
}

using BusLifecycle = example::fixture;

TEST_F(BusLifecycle, NamesThatWouldPickAnotherPathAreRefused) {
  const std::string dir = scratch_dir();
  // One level below the scratch folder, so that "../escape" would land in dir + "/escape", where
  // the check after the loop can see it.
  other_bus_dir bus(dir + "/bus");
  // 65 characters is one more than the longest name allowed; the 64 tried at the end must pass.
  const std::string names[] = {"", std::string(65, 'n'), "a/b", "../escape", ".hidden", ".", ".."};
  for (const auto& name : names) {
    EXPECT_EQ(hy_create(name.c_str(), 4, 1, nothing), nullptr) << name;
    std::string error;
    // The client applies the same rule to names, so a call cannot be led to a socket outside the
    // bus folder either.
    EXPECT_EQ(hy_call(name, "echo", "", nullptr, &error, 1000), HY_CALL_BAD_ARGUMENT) << name;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(sandbox::file_exists(dir + "/escape"));
  // The longest name still fits.
  hy_service* longest = hy_create(std::string(64, 'n').c_str(), 1, 1, nothing);
  EXPECT_NE(longest, nullptr);
  hy_free(longest);
}

TEST_F(BusLifecycle, FolderIsMadeWhenMissingAndRefusedWhenOthersMayWriteIt) {
  const std::string dir = scratch_dir();
  {
    other_bus_dir bus(dir + "/fresh");
    example::running_service service("fresh");
    struct stat st {};
    ASSERT_EQ(stat((dir + "/fresh").c_str(), &st), 0);
    // Others may enter and read the folder but not write to it; the socket's own mode, 0600, is
    // what keeps other users from connecting.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(lstat((dir + "/fresh/fresh").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(call_ok("fresh"));
  }
  struct row {
    const char* label;
    const char* folder;
    void (*prepare)(const std::string& path);
  };
  // chmod() follows mkdir() because the umask trims the mode given to mkdir(): 0777 under a umask
  // of 022 would come out as 0755 and be accepted. Giving a folder to uid 65534 takes privilege,
  // so that row relies on the tests running as root.
  const row rows[] = {
      {"writable by all", "open",
       [](const std::string& p) { mkdir(p.c_str(), 0755), chmod(p.c_str(), 0777); }},
      {"writable by the group", "group",
       [](const std::string& p) { mkdir(p.c_str(), 0755), chmod(p.c_str(), 0775); }},
      {"owned by another user", "foreign",
       [](const std::string& p) { mkdir(p.c_str(), 0755), (void)!chown(p.c_str(), 65534, 65534); }},
      {"not a folder", "file", [](const std::string& p) { sandbox::write_file(p, "x"); }},
  };
  for (const auto& r : rows) {
    const std::string path = dir + "/" + r.folder;
    r.prepare(path);
    other_bus_dir bus(path);
    EXPECT_EQ(hy_create("svc", 4, 1, nothing), nullptr) << r.label;
    // The refusal must come before anything is laid down in the folder.
    EXPECT_FALSE(sandbox::file_exists(path + "/svc")) << r.label;
  }
  {
    other_bus_dir bus("relative/path");
    EXPECT_EQ(hy_create("svc", 4, 1, nothing), nullptr);
  }
}

TEST_F(BusLifecycle, SecondServerUnderALiveNameIsRefused) {
  example::running_service first("only");
  EXPECT_EQ(hy_create("only", 4, 1, nothing), nullptr);
  EXPECT_TRUE(call_ok("only"));
  // Ends serving but frees nothing; hy_free() runs in the destructor, at the end of the test.
  first.stop();
  // Stopped but not yet freed: the name is still taken.
  EXPECT_EQ(hy_create("only", 4, 1, nothing), nullptr);
}

TEST_F(BusLifecycle, NameIsFreeAgainAfterHyFree) {
  { example::running_service first("again"); }
  example::running_service second("again");
  EXPECT_TRUE(call_ok("again"));
}

TEST_F(BusLifecycle, StaleSocketIsReplacedButNoOtherFile) {
  const std::string dir = example::bus_dir();
  { example::running_service make_folder("folder-maker"); }
  // The bind needs the bus folder to exist, which the short-lived service above has seen to.
  leave_stale_socket(dir + "/stale");
  std::string error;
  EXPECT_EQ(hy_call("stale", "echo", "", nullptr, &error, 1000), HY_CALL_NOT_RUNNING) << error;
  {
    example::running_service replaced("stale");
    EXPECT_TRUE(call_ok("stale"));
  }
  sandbox::write_file(dir + "/plainfile", "keep me");
  // Only a socket may be cleared out of the way. A regular file under the service's name makes
  // creation fail, and its content must survive.
  EXPECT_EQ(hy_create("plainfile", 4, 1, nothing), nullptr);
  EXPECT_EQ(sandbox::read_file(dir + "/plainfile"), "keep me");
}

TEST_F(BusLifecycle, ListShowsLiveServicesOnly) {
  const std::string dir = scratch_dir();
  other_bus_dir bus(dir + "/bus");
  // Started against the alphabet, since the list is expected in sorted order. Beside these two lie
  // a socket without a server and a plain file, and neither may be listed.
  example::running_service b("beta"), a("alpha");
  leave_stale_socket(dir + "/bus/gone");
  sandbox::write_file(dir + "/bus/notes", "");
  EXPECT_EQ(hy_list(), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(BusLifecycle, StopBeforeStartMakesStartReturnAtOnce) {
  hy_service* service = hy_create("early-stop", 4, 1, nothing);
  ASSERT_NE(service, nullptr);
  // A stop is remembered, so a hy_start() that comes later returns instead of serving for ever;
  // the second call shows that repeating it does no harm.
  hy_stop(service);
  hy_stop(service);
  // Run on another thread so that a start which does not return is noticed after 20 s.
  auto started = std::async(std::launch::async, [service] { return hy_start(service); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(started.get(), 0);
  hy_free(service);
}

TEST_F(BusLifecycle, StopFromManyThreadsEndsServingAndClosesTheSocket) {
  example::running_service service("stopped");
  ASSERT_TRUE(call_ok("stopped"));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([&service] { hy_stop(service.handle()); });
  for (auto& t : stoppers) t.join();
  // One more stop after the eight, which also joins the serving thread and fetches the result of
  // hy_start().
  EXPECT_EQ(service.stop(), 0);
  std::string error;
  EXPECT_EQ(hy_call("stopped", "echo", "", nullptr, &error, 1000), HY_CALL_NOT_RUNNING) << error;
}

TEST_F(BusLifecycle, RequestsWaitingAtStopAreRefusedAndNotDispatched) {
  // Held by pointer so that the service can be freed before the last check.
  auto service = std::make_unique<example::running_service>("draining", 1, 2);
  std::string held_reply, held_error;
  std::thread holder([&] { hy_call("draining", "hold", "", &held_reply, &held_error, 30000); });
  ASSERT_TRUE(sandbox::wait_until([] { return example::held_now() == 1; }));
  // The only worker is busy: this whole request waits for it, in the
  // listener's backlog once connect() has returned.
  int waiting = example::connect_raw("draining");
  ASSERT_GE(waiting, 0);
  const std::string request = example::request("echo", "x");
  ASSERT_EQ(send(waiting, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Taken once the "hold" handler is inside and counted, so the waiting echo would raise it by one
  // if it were dispatched.
  const int calls_before = example::handler_calls;
  // Returns although the "hold" handler is still inside: hy_start() does not wait for running
  // handlers, hy_free() does.
  EXPECT_EQ(service->stop(), 0);
  example::raw_reply refusal = example::read_reply(waiting);
  close(waiting);
  EXPECT_EQ(refusal.status, 1u);
  EXPECT_NE(refusal.text.find("stopping"), std::string::npos) << refusal.text;
  example::release_held();
  holder.join();
  // Stopping refuses what was waiting but does not take the reply away from a handler already at
  // work.
  EXPECT_EQ(held_reply, "held") << held_error;
  // Frees the service and so waits for its workers; a late dispatch would have been counted before
  // the comparison below.
  service.reset();
  EXPECT_EQ(example::handler_calls, calls_before);
}

TEST_F(BusLifecycle, StopEndsWhileWorkersHandUnfinishedRequestsToTheLoop) {
  // Clients that keep sending part of a header make the workers hand
  // connections to the event loop at any moment, also while it stops.
  const int rounds = testkit::thread_sanitizer ? 20 : 100;
  for (int round = 0; round < rounds; ++round) {
    example::running_service service("handing", 2, 1);
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back([&done] {
        while (!done.load()) {
          const int fd = example::connect_raw("handing");
          if (fd < 0) return;  // the service has stopped
          // Three bytes of a 12-byte header, then a close: never a whole request, so no handler
          // runs.
          send(fd, "HYQ", 3, MSG_NOSIGNAL);
          close(fd);
        }
      });
    }
    // Moves the stop by 0 to 4 ms from round to round, so that it meets the hand-over at different
    // points.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    auto stopped = std::async(std::launch::async, [&service] { return service.stop(); });
    const bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The clients are released and joined before the assertion. Leaving the test with a joinable
    // std::thread would terminate the whole process and hide the failure.
    done.store(true);
    for (auto& client : clients) client.join();
    ASSERT_TRUE(ended) << "round " << round << ": the stop never ended";
    EXPECT_EQ(stopped.get(), 0);
  }
}

TEST_F(BusLifecycle, LargeReplyOfAHandlerRunningAtStopStillArrivesWhole) {
  // hy_start has returned when the handler replies: the reply, too large for
  // the socket, is sent on the handler's thread.
  auto service = std::make_unique<example::running_service>("late-reply", 2, 1);
  // With a body, "hold" answers that many bytes: the call below sends "3000000" and must get three
  // million h's.
  constexpr std::size_t size = 3000000;
  std::string held_reply, held_error;
  int status = -1;
  std::thread holder([&] {
    status = hy_call("late-reply", "hold", std::to_string(size), &held_reply, &held_error, 30000);
  });
  ASSERT_TRUE(sandbox::wait_until([] { return example::held_now() == 1; }));
  EXPECT_EQ(service->stop(), 0);
  example::release_held();
  holder.join();
  // Written by the holder thread and read only after its join, so it needs no lock.
  EXPECT_EQ(status, HY_CALL_OK) << held_error;
  EXPECT_EQ(held_reply, std::string(size, 'h'));
  service.reset();
}

TEST_F(BusLifecycle, ReplyStillBeingSentAtStopIsFinishedFirst) {
  example::running_service service("finishing", 2, 1);
  // The counter runs on across tests, so only the difference from here means anything.
  const int finished_before = example::handlers_finished;
  const int fd = example::connect_raw("finishing");
  ASSERT_GE(fd, 0);
  constexpr std::size_t size = 3000000;  // more than the socket holds
  const std::string request = example::request("sized", std::to_string(size));
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The handler is done: the rest of its reply is with the event loop.
  ASSERT_TRUE(sandbox::wait_until([&] { return example::handlers_finished == finished_before + 1; }));
  // On another thread, because the stop is expected to wait for the reply to leave, and that needs
  // the read below. Called in line, it would keep this thread from reading.
  auto stopping = std::async(std::launch::async, [&service] { return service.stop(); });
  const example::raw_reply reply = example::read_reply(fd);
  close(fd);
  // True only when as many bytes arrived as the header promised, so a reply cut off by the stop
  // fails here.
  EXPECT_TRUE(reply.framed) << reply.received << " bytes";
  EXPECT_EQ(reply.text.size(), size);
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(stopping.get(), 0);
}

TEST_F(BusLifecycle, FreeWaitsForTheHandlerStillRunning) {
  auto service = std::make_unique<example::running_service>("slow-free", 2, 1);
  std::string held_reply, held_error;
  std::thread holder([&] { hy_call("slow-free", "hold", "", &held_reply, &held_error, 30000); });
  ASSERT_TRUE(sandbox::wait_until([] { return example::held_now() == 1; }));
  EXPECT_EQ(service->stop(), 0);  // hy_start returns with the handler still inside
  const int finished_before = example::handlers_finished;
  // Destroys the running_service, whose destructor stops it once more without effect and then
  // blocks in hy_free().
  auto freeing = std::async(std::launch::async, [&service] { service.reset(); });
  // A time-out is the expected outcome: the handler is still held, so the free must not have
  // finished.
  EXPECT_EQ(freeing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  example::release_held();
  ASSERT_EQ(freeing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Read once the free has returned: the held handler had closed its descriptor by then, and no
  // other one ran.
  EXPECT_EQ(example::handlers_finished, finished_before + 1);
  holder.join();
  EXPECT_EQ(held_reply, "held") << held_error;
}

TEST_F(BusLifecycle, NullHandlesAreHarmless) {
  EXPECT_EQ(hy_start(nullptr), -1);
  hy_stop(nullptr);
  hy_free(nullptr);
  // At least one worker is required, and the next line shows that a handler is too; both are
  // refused at creation rather than at the first request.
  EXPECT_EQ(hy_create("x", 0, 1, nothing), nullptr);
  EXPECT_EQ(hy_create("x", 4, 1, nullptr), nullptr);
}

}  // namespace
