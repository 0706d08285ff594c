# 32-bit ARM, hard float, glibc: Debian's cross compiler and the armhf
# multiarch packages (libjsoncpp-dev:armhf, libgtest-dev:armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# File sizes and times are signed 64-bit counts on the device; glibc keeps
# them 32 bits wide on armhf unless asked. _TIME_BITS=64 is safe with the
# libraries we link: jsoncpp's and GoogleTest's interfaces carry no time_t,
# off_t or struct stat (GoogleTest's stat wrappers are inline), and ours are
# all built with the same flags.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Headers and libraries come from the armhf multiarch folders only; the
# programs CMake runs at build time are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# ctest starts every test binary through qemu-user. The armhf loader
# (/lib/ld-linux-armhf.so.3) and the multiarch libraries are on the host, and
# /usr/lib is on the loader's search path as on the device, so no -L prefix
# is needed and the machine's binfmt is never used. tools/target-emulator
# makes the test a child subreaper first, which qemu-user cannot.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tools/target-emulator"
    /usr/bin/qemu-arm)
