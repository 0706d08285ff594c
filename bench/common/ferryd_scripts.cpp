/*
 * Writes the source to a scratch file and has python compile it to the .pyc path, throwing on
 * failure before the log script is written.
 */
#include "ferryd_scripts.h"

#include <stdexcept>

#include "files.h"
#include "process.h"

namespace bench {

void install_ferryd_scripts(const std::string& source) {
  sandbox::write_file("/run/bench-script.py", source);
  // doraise makes a syntax error end python with a nonzero status; otherwise it would only be
  // printed.
  if (sandbox::run({"/usr/bin/python", "-c",
                    "import py_compile, sys; py_compile.compile(sys.argv[1], cfile=sys.argv[2], "
                    "doraise=True)",
                    "/run/bench-script.py", "/usr/lib/networkmanagement/daemon/ferryd/ferryd.pyc"})
          .status != 0)
    throw std::runtime_error("cannot compile the management script");
  sandbox::write_file("/usr/sbin/log_compress.sh", "#!/bin/sh\n: > \"$1\"\n", 0755);
}

}  // namespace bench
