// The scripts a ferryd benchmark installs in its sandbox.
#ifndef BENCH_COMMON_FERRYD_SCRIPTS_H
#define BENCH_COMMON_FERRYD_SCRIPTS_H

#include <string>

namespace bench {

// The management script made of `source`, compiled at its fixed path by the
// interpreter the daemon finds, and a compression script that empties the
// log. Throws when the script does not compile.
void install_ferryd_scripts(const std::string& source);

}  // namespace bench

#endif
