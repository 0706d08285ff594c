// The ping tests' process-wide state, shown in every monitor object's state.
#ifndef PLATFORM_TAVROSETUP_PING_TESTS_H
#define PLATFORM_TAVROSETUP_PING_TESTS_H

#include <json/value.h>

namespace tavrosetup {

// {"nexthop_running": bool, "check_group": bool, "rglink_port": int}
Json::Value ping_test_state();

}  // namespace tavrosetup

#endif
