# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
#
#   cmake -G Ninja -S . -B build-win \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake \
#     -DCMAKE_PREFIX_PATH="$PWD/build-win/deps"
#
# CMAKE_PREFIX_PATH entries must be absolute (they become find roots below).
# Test executables run under Wine through scripts/wine-run.sh, so ctest and
# gtest_discover_tests work unchanged.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_mingw_triple i686-w64-mingw32)

# The -posix variants implement std::thread, std::mutex and std::call_once
# (through winpthreads); Debian's default -win32 variants do not.
find_program(WCRASH_MINGW_CC NAMES ${_mingw_triple}-gcc-posix ${_mingw_triple}-gcc)
find_program(WCRASH_MINGW_CXX NAMES ${_mingw_triple}-g++-posix ${_mingw_triple}-g++)
if(NOT WCRASH_MINGW_CC OR NOT WCRASH_MINGW_CXX)
  message(FATAL_ERROR "${_mingw_triple} compilers not found: apt-get install g++-mingw-w64-i686")
endif()
set(CMAKE_C_COMPILER "${WCRASH_MINGW_CC}")
set(CMAKE_CXX_COMPILER "${WCRASH_MINGW_CXX}")
set(CMAKE_RC_COMPILER ${_mingw_triple}-windres)

# Dependency prefixes are made roots too: in ONLY mode CMake keeps a prefix
# that lies inside a root as it is, so -DCMAKE_PREFIX_PATH=<deps> is searched
# while the host's /usr never is.
set(_mingw_roots /usr/${_mingw_triple} ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" _mingw_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND _mingw_roots ${_mingw_env_prefixes})
endif()
set(CMAKE_FIND_ROOT_PATH ${_mingw_roots})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler runtimes (libgcc, libstdc++, winpthread) into every DLL and
# EXE, so nothing has to ship beside them.
set(_mingw_static "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_mingw_static}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_mingw_static}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_mingw_static}")

get_filename_component(_mingw_wine_run "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_mingw_wine_run}")
