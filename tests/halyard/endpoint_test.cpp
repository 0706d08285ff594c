// The service's place on the bus outlives an operator's rm -rf of the bus
// folder, and one name has one server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "example_service.h"
#include "halyard_client.h"
#include "wait_until.h"

namespace {

using BusEndpoint = example::fixture;

bool socket_at(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST_F(BusEndpoint, ASocketRemovedWithItsFolderIsLaidDownAgain) {
  const std::string socket = example::bus_dir() + "/relaid";
  example::running_service service("relaid");
  struct row {
    const char* label;
    std::string removed;
  };
  const row rows[] = {{"the socket alone", socket}, {"the whole bus folder", example::bus_dir()}};
  for (const row& r : rows) {
    std::filesystem::remove_all(r.removed);
    ASSERT_FALSE(socket_at(socket));
    ASSERT_TRUE(sandbox::wait_until([&] { return socket_at(socket); })) << r.label;
    // The socket's file is there from its bind, a moment before it listens:
    // a caller in between is told the service is not running.
    std::string reply, error;
    int status = HY_CALL_NOT_RUNNING;
    (void)sandbox::wait_until([&] {
      status = hy_call("relaid", "echo", "again", &reply, &error, 5000);
      return status != HY_CALL_NOT_RUNNING;
    });
    EXPECT_EQ(status, HY_CALL_OK) << r.label << ": " << error;
    EXPECT_EQ(reply, "again") << r.label;
    // The name is still held: a second server is refused.
    EXPECT_EQ(hy_create("relaid", 1, 1, [](const char*, hy_io* io, int fd) {
                hy_io_free(io);
                close(fd);
              }),
              nullptr)
        << r.label;
  }
  EXPECT_EQ(service.stop(), 0);
  EXPECT_FALSE(socket_at(socket));
}

TEST_F(BusEndpoint, AServerThatTookTheNameMeanwhileKeepsItAndTheFirstEnds) {
  const std::string socket = example::bus_dir() + "/taken";
  auto first = std::make_unique<example::running_service>("taken");
  std::filesystem::remove_all(example::bus_dir());
  // Started before the first notices: the folder and the name are free.
  example::running_service second("taken");
  ASSERT_TRUE(sandbox::wait_until([&] { return first->ended(); }))
      << "two servers under one name";
  EXPECT_EQ(first->stop(), 0);
  first.reset();  // hy_free
  // The first's end left the second's socket in place.
  ASSERT_TRUE(socket_at(socket));
  std::string reply, error;
  EXPECT_EQ(hy_call("taken", "echo", "second", &reply, &error, 5000), HY_CALL_OK) << error;
  EXPECT_EQ(reply, "second");
}

}  // namespace
