# The install component sdk (only when asked for: cmake --install BUILD
# --component sdk --prefix DIR): the stand-ins as an SDK holds them. DIR/include
# has the headers as the daemons include them, DIR/lib the libraries with
# their development links (router_install_library), and for each library a
# pkg-config file (DIR/lib/pkgconfig/NAME.pc) and a CMake package
# (DIR/lib/cmake/NAME/, the target NAME::NAME), which the system mode uses.
install(FILES contracts/halyard.h contracts/tavrosetup.h contracts/ridorazov.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk EXCLUDE_FROM_ALL)

# What each header includes besides the C++ library, as pkg-config names it.
set(router_sdk_requires_halyard "")
set(router_sdk_requires_tavrosetup jsoncpp)
set(router_sdk_requires_ridorazov easyloggingpp)
set(router_sdk_description_halyard "The service bus: services on Unix-domain sockets and their callers")
set(router_sdk_description_tavrosetup "The WAN link library: monitor objects, the WAN information file, the log stream")
set(router_sdk_description_ridorazov "The daemon utility library: commands, files, the logging set-up")

include(CMakePackageConfigHelpers)
foreach(name halyard tavrosetup ridorazov)
  set(description ${router_sdk_description_${name}})
  set(requires "")
  if(router_sdk_requires_${name})
    set(requires "Requires: ${router_sdk_requires_${name}}")
  endif()
  set(out ${PROJECT_BINARY_DIR}/sdk/${name})
  configure_file(cmake/sdk/library.pc.in ${out}/${name}.pc @ONLY)
  configure_file(cmake/sdk/library-config.cmake.in ${out}/${name}Config.cmake @ONLY)
  write_basic_package_version_file(${out}/${name}ConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${out}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT sdk EXCLUDE_FROM_ALL)
  install(FILES ${out}/${name}Config.cmake ${out}/${name}ConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${name} COMPONENT sdk EXCLUDE_FROM_ALL)
endforeach()
