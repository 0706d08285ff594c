// The fixture keeps its promises: private fixed paths, the built libraries in
// place, and nothing left running after a sandbox ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "files.h"
#include "process.h"
#include "sandbox.h"

namespace {

// /proc/1/root is the host's view of the file system, outside our namespace.
std::string host_path(const std::string& path) { return "/proc/1/root" + path; }

TEST(Sandbox, FixedPathsArePrivate) {
  sandbox::box box;
  for (const char* path : {"/var/run/network/probe", "/var/log/network/probe",
                           "/etc/networkmanagement/probe", "/usr/sbin/probe-sandbox"}) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(sandbox::file_exists(host_path(path)));
    sandbox::write_file(path, "inside");
    EXPECT_EQ(sandbox::read_file(path), "inside");
    EXPECT_FALSE(sandbox::file_exists(host_path(path)));
  }
}

TEST(Sandbox, EachSandboxStartsEmpty) {
  {
    sandbox::box box;
    sandbox::write_file("/var/run/network/left-behind", "x");
  }
  sandbox::box box;
  EXPECT_FALSE(sandbox::file_exists("/var/run/network/left-behind"));
  EXPECT_TRUE(sandbox::file_exists("/var/run/halyard"));
}

TEST(Sandbox, ChosenWanLibraryIsInstalled) {
  for (auto wan : {sandbox::wan_link_library::standin, sandbox::wan_link_library::test_double}) {
    sandbox::box box(sandbox::box_layout{wan});
    const std::string build = ROUTER_BUILD_DIR;
    const std::string expected = wan == sandbox::wan_link_library::standin
                                     ? build + "/platform/tavrosetup/libtavrosetup.so.1"
                                     : build + "/platform/tavrosetup/double/libtavrosetup.so.1";
    if (!sandbox::file_exists(expected)) GTEST_FAIL() << "not built: " << expected;
    EXPECT_EQ(sandbox::read_file("/usr/lib/libtavrosetup.so.1"), sandbox::read_file(expected));
  }
}

TEST(Sandbox, EndsWhatItsChildrenDetached) {
  pid_t detached = 0;
  {
    sandbox::box box;
    // The shell detaches a sleeper and ends at once, as a daemon's parent does.
    auto result = sandbox::run({"/bin/sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"});
    ASSERT_EQ(result.status, 0);
    detached = static_cast<pid_t>(std::stol(result.out));
    ASSERT_EQ(kill(detached, 0), 0);
  }
  EXPECT_NE(kill(detached, 0), 0) << "a detached child outlived its sandbox";
}

TEST(Sandbox, ChildrenGetAPlainEnvironment) {
  sandbox::box box;
  auto result = sandbox::run({"/bin/sh", "-c", "echo \"$PATH\"; cat"},
                             {{"EXTRA=1"}, "from stdin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nfrom stdin");
}

}  // namespace
