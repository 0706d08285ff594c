# ROUTER_PLATFORM=system: the bus, the WAN link library and the daemon
# utility library are the device's own, found where an SDK keeps them
# (CMAKE_SYSROOT, CMAKE_FIND_ROOT_PATH, CMAKE_PREFIX_PATH, as its toolchain
# file sets them). Defines the targets the daemons link in the stand-in build
# too (contracts, halyard, tavrosetup, ridorazov), so their CMake files are
# the same in both modes; nothing of this source tree's contracts/ or
# platform/ is used.

# One line naming what is missing: a leading blank keeps CMake from
# wrapping it.
function(router_sdk_missing what)
  message(FATAL_ERROR " ROUTER_PLATFORM=system: ${what} not found in the SDK "
          "(searched CMAKE_SYSROOT, CMAKE_FIND_ROOT_PATH and CMAKE_PREFIX_PATH)")
endfunction()

set(router_sdk_include_dirs "")
foreach(header halyard.h tavrosetup.h ridorazov.h)
  string(REGEX REPLACE "\\.h$" "" name ${header})
  string(TOUPPER ${name} upper)
  find_path(${upper}_INCLUDE_DIR ${header})
  if(NOT ${upper}_INCLUDE_DIR)
    router_sdk_missing("header ${header}")
  endif()
  list(APPEND router_sdk_include_dirs ${${upper}_INCLUDE_DIR})
endforeach()
list(REMOVE_DUPLICATES router_sdk_include_dirs)

add_library(contracts INTERFACE)
target_include_directories(contracts SYSTEM INTERFACE ${router_sdk_include_dirs})
target_link_libraries(contracts INTERFACE ${ROUTER_JSONCPP})

foreach(name halyard tavrosetup ridorazov)
  string(TOUPPER ${name} upper)
  find_library(${upper}_LIBRARY ${name})
  if(NOT ${upper}_LIBRARY)
    router_sdk_missing("library lib${name}.so")
  endif()
  add_library(${name} SHARED IMPORTED)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${${upper}_LIBRARY})
  target_link_libraries(${name} INTERFACE contracts)
endforeach()
