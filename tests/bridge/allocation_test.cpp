// ferryd's service_handler in-process on the real bus, with each allocation
// of a request's path failing in turn (std::bad_alloc at that point, as when
// memory runs out): the JSON check, the copies of the body, the command
// line, the script's output. The request ends with its failure answer (an
// empty reply, as for a script that cannot be started, or "Json parse
// failed." for a check that ran out of memory) and a record; the daemon
// serves on, and leaves no child and no descriptor behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <halyard_client.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "allocations.h"
#include "ferryd.h"
#include "ferryd_fixture.h"
#include "files.h"
#include "wait_until.h"

namespace {

using namespace ferryd_test;

// Which allocation of the next request fails (0: none), and how many the
// last request made on its worker.
std::atomic<std::size_t> failing{0};
std::atomic<std::size_t> made{0};

void failing_handler(const char* method, hy_io* io, int fd) {
  made = allocations::made_failing_at(failing.exchange(0),
                                      [&] { service_handler(method, io, fd); });
}

std::string call_in_process(const std::string& method, const std::string& body, int* status) {
  std::string reply;
  *status = hy_call("ferryd", method, body, &reply, nullptr, 60000);
  return reply;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An allocation that failed on the request's path, as its record says it.
bool has_failure_record(const std::vector<log_record>& all) {
  for (const log_record& record : all) {
    if (record.level == "ERROR" &&
        (record.message == "request not served: std::bad_alloc" ||
         ends_with(record.message, " raised: std::bad_alloc") ||
         ends_with(record.message, " could not be kept for the reply: the reply is empty") ||
         record.message == "the reply could not be kept: it is empty"))
      return true;
  }
  return false;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// The interpreter the daemon finds first on its search path for this test:
// a shell that answers as the management script does, since python's start
// would take most of the hundreds of runs.
const char* const quick_python = R"SH(#!/bin/sh
case $2 in
  say_ok) echo ok ;;
  stderr) printf out; printf 'oops\nsecond line\n' >&2 ;;
  print) head -c "$3" /dev/zero | tr '\0' o ;;
  *) printf '%s' "$3" ;;
esac
)SH";

TEST(FerrydAllocations, EachAllocationThatFailsEndsOnlyItsRequest) {
  ferryd_box box;
  ASSERT_EQ(mkdir("/run/quick-python", 0755), 0);
  sandbox::write_file("/run/quick-python/python", quick_python, 0755);
  const std::string path = "/run/quick-python:" + std::string(std::getenv("PATH"));
  ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
  // The utility library's records (Easylogging++) are not under test: an
  // allocation that fails inside a record's dispatch is dropped there, but
  // leaves the logger's lock taken, so that another thread's next record
  // waits for ever (and ThreadSanitizer reports the order of the locks).
  allocations::spare_library("libridorazov");
  hy_service* service = hy_create("ferryd", 4, 1, failing_handler);
  ASSERT_NE(service, nullptr);
  std::thread serving([service] { (void)hy_start(service); });
  int status = -1;
  ASSERT_TRUE(sandbox::wait_until([&] {
    call_in_process("m", "nope", &status);
    return status == HY_CALL_OK;
  }));
  const std::size_t descriptors = open_descriptors();

  const struct {
    const char* name;
    std::string method, body;
  } requests[] = {
      {"a script's reply", "say_ok", "{}"},
      {"standard error", "stderr", "{}"},
      {"a long output", "print", "200000"},
      // Its tree is built under the large turn.
      {"a long body", "m", "[\"" + std::string(60000, 'a') + "\"]\r\n"},
      {"no JSON", "m", "{]"},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.name);
    made = 0;
    const std::string normal = call_in_process(request.method, request.body, &status);
    ASSERT_EQ(status, HY_CALL_OK);
    ASSERT_TRUE(sandbox::wait_until([] { return made != 0; }));
    const std::size_t allocations_made = made;
    for (std::size_t n = 1; n <= allocations_made; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations_made));
      ASSERT_EQ(truncate(default_log.c_str(), 0), 0);
      failing = n;
      const std::string failed = call_in_process(request.method, request.body, &status);
      ASSERT_EQ(status, HY_CALL_OK);
      if (failed != normal) {
        EXPECT_TRUE(failed.empty() || failed == "Json parse failed.") << failed.substr(0, 100);
        // Written before the reply: what failed.
        EXPECT_TRUE(has_failure_record(records(default_log))) << sandbox::read_file(default_log);
      }
      // The next request is served as before.
      ASSERT_EQ(call_in_process("m", "{]", &status), "Json parse failed.");
    }
  }
  // Every script was waited for, and every pipe closed (the last request's
  // connection once its handler has returned). The count before may still
  // hold the first call's connection, which the loop closes when it gets to it.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(sandbox::wait_until([&] { return open_descriptors() <= descriptors; }))
      << open_descriptors() << " descriptors open, " << descriptors << " before";
  hy_stop(service);
  serving.join();
  hy_free(service);
}

}  // namespace
