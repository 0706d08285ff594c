// Descriptors: none left behind by requests or by a freed service, and none
// of the bus's inherited by a child that a handler starts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "example_service.h"
#include "halyard_client.h"
#include "wait_until.h"

namespace {

using BusDescriptors = example::fixture;

TEST_F(BusDescriptors, NoneLeftOpenAfterManyRequestsOrAfterFree) {
  // The first hy_start() of a process opens the signal pipe for good.
  { example::running_service warm_up("warm-up"); }
  const auto before = example::open_descriptors();
  {
    example::running_service service("counted");
    for (int i = 0; i < 300; ++i) {
      std::string reply, error;
      // Every path: a reply, an empty one, none, a refusal, a client leaving.
      hy_call("counted", "echo", std::string(static_cast<std::size_t>(i * 37), 'e'), &reply, &error, 20000);
      hy_call("counted", "empty", "", &reply, &error, 20000);
      hy_call("counted", "silent", "", &reply, &error, 20000);
      example::exchange_raw("counted", example::frame(1, 1, 0, "x"));
      example::exchange_raw("counted", "");
    }
  }
  // The last handlers close their descriptors after the client has its reply.
  sandbox::wait_until([&] { return example::open_descriptors() == before; });
  for (const auto& [fd, target] : example::open_descriptors()) {
    auto was = before.find(fd);
    EXPECT_TRUE(was != before.end() && was->second == target) << "left open: " << fd << " -> " << target;
  }
}

TEST_F(BusDescriptors, ChildOfAHandlerInheritsNothingOfTheBus) {
  // What a child may inherit: whatever this process already had open
  // without close-on-exec before the bus started.
  std::map<int, std::string> inheritable;
  for (const auto& [fd, target] : example::open_descriptors()) {
    if (fd > 2 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) inheritable[fd] = target;
  }
  example::running_service service("spawner");
  // Another client's connection is open while the child starts.
  std::string held;
  std::thread holder([&held] { hy_call("spawner", "hold", "", &held, nullptr, 30000); });
  ASSERT_TRUE(sandbox::wait_until([] { return example::held_now() == 1; }));
  std::string listing, error;
  ASSERT_EQ(hy_call("spawner", "spawn", "", &listing, &error, 20000), HY_CALL_OK) << error;
  example::release_held();
  holder.join();

  const auto child = example::parse_listing(listing);
  ASSERT_TRUE(child.count(0) && child.count(1)) << listing;
  for (const auto& [fd, target] : child) {
    if (fd <= 2) continue;
    if (target.find("/fd") != std::string::npos && target.rfind("/proc/", 0) == 0) continue;  // ls's own
    auto kept = inheritable.find(fd);
    EXPECT_TRUE(kept != inheritable.end() && kept->second == target)
        << "descriptor " << fd << " -> " << target << " leaked into the child";
  }
}

}  // namespace
