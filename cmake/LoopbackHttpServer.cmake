# cpp-httplib for the loopback servers of the network tests, benchmarks and fuzz targets, as
# the interface target wcrash_httplib.
#
# Linux: Debian's libcpp-httplib-dev, whose header holds declarations only and whose
# pkg-config file carries the feature macros its shared library was built with.
# Windows: the full single header from Debian's cpp-httplib source package, which
# scripts/setup-windows.sh installs into the dependency prefix.
if(TARGET wcrash_httplib)
  return()
endif()

find_package(Threads REQUIRED)
add_library(wcrash_httplib INTERFACE)
if(WIN32)
  find_path(WCRASH_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED
    DOC "directory of the single-header httplib.h (scripts/setup-windows.sh)")
  target_include_directories(wcrash_httplib INTERFACE "${WCRASH_HTTPLIB_INCLUDE_DIR}")
  target_link_libraries(wcrash_httplib INTERFACE ws2_32 Threads::Threads)
  # Under Wine libcurl's sender waits up to a second for FD_WRITE whenever the socket is full;
  # a server that drains 64 KiB per read instead of 4 KiB keeps a 1 MiB upload at ~20 ms
  # instead of ~3 s, close to the 5-second transfer limit.
  target_compile_definitions(wcrash_httplib INTERFACE "CPPHTTPLIB_RECV_BUFSIZ=size_t(65536u)")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(WCRASH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(wcrash_httplib INTERFACE PkgConfig::WCRASH_HTTPLIB Threads::Threads)
endif()
