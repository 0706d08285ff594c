# 32-bit ARM, hard float, musl: Zig's clang through the wrappers that
# tools/musl-sysroot writes, against the project's own sysroot. Run that
# script first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

# The toolchain file is read again inside try_compile, where cache variables
# are not set: fall back to the environment, then to the default place.
if(NOT ROUTER_MUSL_SYSROOT)
  if(DEFINED ENV{ROUTER_MUSL_SYSROOT})
    set(ROUTER_MUSL_SYSROOT "$ENV{ROUTER_MUSL_SYSROOT}")
  else()
    get_filename_component(ROUTER_MUSL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../.sysroot-musl" ABSOLUTE)
  endif()
endif()
set(ROUTER_MUSL_SYSROOT "${ROUTER_MUSL_SYSROOT}" CACHE PATH "Sysroot made by tools/musl-sysroot")
set(ENV{ROUTER_MUSL_SYSROOT} "${ROUTER_MUSL_SYSROOT}")
if(NOT EXISTS "${ROUTER_MUSL_SYSROOT}/bin/arm-musl-c++")
  message(FATAL_ERROR "No musl sysroot at ${ROUTER_MUSL_SYSROOT}: run tools/musl-sysroot")
endif()

set(CMAKE_C_COMPILER "${ROUTER_MUSL_SYSROOT}/bin/arm-musl-cc")
set(CMAKE_CXX_COMPILER "${ROUTER_MUSL_SYSROOT}/bin/arm-musl-c++")
set(CMAKE_AR "${ROUTER_MUSL_SYSROOT}/bin/arm-musl-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${ROUTER_MUSL_SYSROOT}/bin/arm-musl-ranlib" CACHE FILEPATH "" FORCE)

# Link every program and library against the one shared C++ runtime of the
# sysroot (libc++.so.1) instead of Zig's private copy, and against Debian's
# musl loader, which is the C library too: Zig's own arm libc stub lacks the
# *_time64 symbols. Both by path: Zig reads -lc++ as its own private copy.
set(_router_musl_link "-nostdlib++ ${ROUTER_MUSL_SYSROOT}/lib/libc++.so.1 /lib/ld-musl-armhf.so.1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_router_musl_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_router_musl_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_router_musl_link}")

# Look for libraries and headers in the sysroot only: the host's /usr/include
# holds glibc's headers.
set(CMAKE_FIND_ROOT_PATH "${ROUTER_MUSL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the sysroot's files, never the host's (FindPkgConfig adds
# those of CMAKE_PREFIX_PATH).
set(ENV{PKG_CONFIG_LIBDIR} "${ROUTER_MUSL_SYSROOT}/lib/pkgconfig")

# ctest starts every test binary through qemu-user. -L points qemu at a folder
# whose only file is the musl loader's search path, so the programs find the
# libraries in /usr/lib as on the device; the machine's binfmt is never used.
# tools/target-emulator makes the test a child subreaper first, which
# qemu-user cannot.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tools/target-emulator"
    /usr/bin/qemu-arm -L "${ROUTER_MUSL_SYSROOT}/qemu")
