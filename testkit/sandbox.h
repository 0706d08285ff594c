// Test fixture: runs the real binaries with every fixed path of the system
// mapped onto a private temporary folder, in a private mount namespace.
//
// A test binary calls sandbox::enter() once, from main() before any thread
// starts. From then on the whole test process (and every child it starts)
// sees its own /run (so /var/run), /var/log, /usr and /etc: tests read and
// write the daemons' fixed paths directly, and never touch the host's.
//
// The kit's other jobs have headers of their own: child processes
// (process.h), files (files.h), waiting for a condition (wait_until.h),
// another user of the machine (stranger.h).
#ifndef TESTKIT_SANDBOX_H
#define TESTKIT_SANDBOX_H

#include <string>

namespace sandbox {

// Enters a private mount namespace (and, with own_network, a network
// namespace with its own /sys). Ends the process with a clear message on
// standard error when the namespace cannot be made: a test never skips.
void enter(bool own_network = false);

enum class WanLibrary { standin, test_double };

struct Layout {
  // Which build of the WAN link library is at /usr/lib/libtavrosetup.so.1.
  WanLibrary wan_library = WanLibrary::test_double;
};

// One fresh sandbox: empty /run, /var/log and the daemons' folders
// (/var/run/network, /var/log/network, /etc/networkmanagement, the bus
// folder), and the built libraries under /usr/lib. Destroying it ends every
// process started through it and undoes its mounts.
class Sandbox {
 public:
  explicit Sandbox(const Layout& layout = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The private temporary folder behind the mounts.
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Path of a built program or script: "tavro_wmd", "ferryd", "hyctl".
std::string binary(const std::string& name);

}  // namespace sandbox

#endif
