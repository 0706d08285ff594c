# ROUTER_PLATFORM=system: the bus, the WAN link library and the daemon
# utility library are the device's own, found where an SDK keeps them
# (CMAKE_SYSROOT, CMAKE_FIND_ROOT_PATH, CMAKE_PREFIX_PATH, as its toolchain
# file sets them). Each is taken from its CMake package (NAMEConfig.cmake,
# target NAME::NAME) when the SDK has one, else from its pkg-config file
# (NAME.pc), else found with find_path and find_library. Defines the targets
# the daemons link in the stand-in build too (contracts, halyard,
# tavrosetup, ridorazov), so their CMake files are the same in both modes;
# nothing of this source tree's contracts/ or platform/ is used.

# One line naming what is missing: a leading blank keeps CMake from
# wrapping it.
function(router_sdk_missing what)
  message(FATAL_ERROR " ROUTER_PLATFORM=system: ${what} not found in the SDK "
          "(searched CMAKE_SYSROOT, CMAKE_FIND_ROOT_PATH and CMAKE_PREFIX_PATH)")
endfunction()

# The three headers, whichever library brings them.
add_library(contracts INTERFACE)
target_link_libraries(contracts INTERFACE ${ROUTER_JSONCPP})

find_package(PkgConfig QUIET)
foreach(name halyard tavrosetup ridorazov)
  string(TOUPPER ${name} upper)
  find_package(${name} CONFIG QUIET)
  if(${name}_FOUND)
    set(found ${name}::${name})
    set(how "its CMake package (${${name}_DIR})")
  else()
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(${upper}_PC QUIET IMPORTED_TARGET ${name})
    endif()
    # Either way, the header and the library must be there. pkg-config's
    # folders are the build machine's already; it leaves out the
    # compiler's own (/usr/include), which the plain search has.
    if(${upper}_PC_INCLUDE_DIRS)
      find_path(${upper}_INCLUDE_DIR ${name}.h PATHS ${${upper}_PC_INCLUDE_DIRS}
                NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    else()
      find_path(${upper}_INCLUDE_DIR ${name}.h)
    endif()
    if(${upper}_PC_FOUND)
      set(${upper}_LIBRARY ${pkgcfg_lib_${upper}_PC_${name}})
    else()
      find_library(${upper}_LIBRARY ${name})
    endif()
    if(NOT ${upper}_INCLUDE_DIR)
      router_sdk_missing("header ${name}.h")
    endif()
    if(NOT ${upper}_LIBRARY)
      router_sdk_missing("library lib${name}.so")
    endif()
    if(${upper}_PC_FOUND)
      set(found PkgConfig::${upper}_PC)
      set(how "its pkg-config file (${${upper}_LIBRARY})")
    else()
      set(found router_sdk_${name})
      add_library(${found} SHARED IMPORTED)
      set_target_properties(${found} PROPERTIES IMPORTED_LOCATION ${${upper}_LIBRARY}
                            INTERFACE_INCLUDE_DIRECTORIES ${${upper}_INCLUDE_DIR})
      set(how "${${upper}_INCLUDE_DIR}/${name}.h and ${${upper}_LIBRARY}")
    endif()
  endif()
  message(STATUS "ROUTER_PLATFORM=system: ${name} from ${how}")
  target_include_directories(contracts SYSTEM INTERFACE
                             $<TARGET_PROPERTY:${found},INTERFACE_INCLUDE_DIRECTORIES>)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${found} contracts)
endforeach()
