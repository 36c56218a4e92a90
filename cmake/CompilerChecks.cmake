# Warning and sanitizer settings for the project's own targets.
#
#   WCRASH_WERROR=ON            turns the warnings into errors (the test command's builds; off for users,
#                               whose newer compilers may warn about things ours do not)
#   WCRASH_SANITIZE=address,undefined
#                               builds everything with those sanitizers; a failed check ends the
#                               program instead of printing and going on

option(WCRASH_WERROR "Treat compiler warnings in the project's own code as errors" OFF)
set(WCRASH_SANITIZE "" CACHE STRING "Comma-separated -fsanitize= list for the whole build (empty: none)")

# Library code gets the strict set; -Wconversion catches silent narrowing of sizes and counts,
# which the report and upload paths pass between 32- and 64-bit types.
set(WCRASH_LIBRARY_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # GCC's -Wconversion leaves signedness alone; clang's takes it in. Keep one standard.
  list(APPEND WCRASH_LIBRARY_WARNINGS -Wno-sign-conversion)
endif()
# Tests, examples and tools are held to the common set.
set(WCRASH_PROGRAM_WARNINGS -Wall -Wextra -Wshadow)
if(WCRASH_WERROR)
  list(APPEND WCRASH_LIBRARY_WARNINGS -Werror)
  list(APPEND WCRASH_PROGRAM_WARNINGS -Werror)
endif()

# wcrash_warnings(TARGET [LIBRARY]): the project's warning flags for one target.
function(wcrash_warnings target)
  if(ARGN STREQUAL "LIBRARY")
    target_compile_options(${target} PRIVATE ${WCRASH_LIBRARY_WARNINGS})
  else()
    target_compile_options(${target} PRIVATE ${WCRASH_PROGRAM_WARNINGS})
  endif()
endfunction()

# 32-bit x86 compilers default to the x87 unit, which keeps float temporaries in 80-bit registers
# and rounds them only where the register allocator spills: the clock rate's single-precision
# arithmetic then comes out 1 MHz off for some counter values. SSE2 rounds every operation to its
# type, whatever the optimiser does. (SSE2 came with the Pentium 4 and the Athlon 64, and Windows 8
# and later require it; GCC for 32-bit Windows already realigns the stack where SSE needs 16
# bytes, as Windows guarantees only 4.) device/cpu_identity.cpp refuses to compile without it.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#ifndef __i386__\n#error not 32-bit x86\n#endif\nint main() { return 0; }"
  WCRASH_TARGET_X86_32)
if(WCRASH_TARGET_X86_32)
  add_compile_options(-msse2 -mfpmath=sse)
endif()

# Debug sections compressed (ELF only): the build trees and the tool's debug files take a quarter of
# the disk (Boost.Beast's templates dominate them), and gdb, valgrind, llvm-symbolizer and the
# collector's own readers take compressed sections. PE files have no such sections.
if(NOT WIN32)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -gz)
  set(CMAKE_REQUIRED_LINK_OPTIONS -gz)
  check_cxx_source_compiles("int main() { return 0; }" WCRASH_HAVE_COMPRESSED_DEBUG)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(WCRASH_HAVE_COMPRESSED_DEBUG)
    add_compile_options(-gz)
    add_link_options(-gz)
  endif()
endif()

if(WCRASH_SANITIZE)
  set(_wcrash_sanitize_flags -fsanitize=${WCRASH_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_wcrash_sanitize_flags})
  add_link_options(${_wcrash_sanitize_flags})
endif()

# The fuzz targets need the library's own code instrumented for coverage, not only the targets.
if(WCRASH_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# MinGW compiler runtime (libgcc, libstdc++, winpthread). By default it is linked into the DLL and
# into every program, so nothing has to ship beside them. But then each module has its own
# unwinder and its own registry of unwind tables, and a C++ exception thrown in the DLL cannot
# unwind through the host's frames: a std::bad_alloc ends the process instead of reaching the
# host's catch. WCRASH_SHARED_RUNTIME links everything against the runtime DLLs instead, which
# are then installed beside WCrashHandler.dll (docs/windows-build.md: which to choose). A target's WCRASH_RUNTIME
# property ("static" or "shared") overrides the choice for that target.
if(MINGW)
  option(WCRASH_SHARED_RUNTIME "Link against the compiler's runtime DLLs instead of carrying the runtime" OFF)
  if(WCRASH_SHARED_RUNTIME)
    set(WCRASH_RUNTIME shared)
  else()
    set(WCRASH_RUNTIME static)
  endif()
  # The toolchain file puts the static runtime on every link line; the choice is made per target
  # here instead.
  set(_wcrash_static_runtime -static-libgcc -static-libstdc++ -static)
  foreach(_kind EXE SHARED MODULE)
    separate_arguments(_wcrash_flags NATIVE_COMMAND "${CMAKE_${_kind}_LINKER_FLAGS}")
    if(_wcrash_flags)
      list(REMOVE_ITEM _wcrash_flags ${_wcrash_static_runtime})
    endif()
    list(JOIN _wcrash_flags " " CMAKE_${_kind}_LINKER_FLAGS)
  endforeach()
  set(_wcrash_target_runtime
    "$<IF:$<BOOL:$<TARGET_PROPERTY:WCRASH_RUNTIME>>,$<TARGET_PROPERTY:WCRASH_RUNTIME>,${WCRASH_RUNTIME}>")
  foreach(_flag ${_wcrash_static_runtime})
    add_link_options("$<$<STREQUAL:${_wcrash_target_runtime},static>:${_flag}>")
  endforeach()

  # The runtime DLLs that a shared-runtime module needs beside it, as this compiler ships them.
  set(WCRASH_RUNTIME_DLLS "")
  foreach(_dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libgcc_s_sjlj-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${_dll}
      OUTPUT_VARIABLE _wcrash_path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(IS_ABSOLUTE "${_wcrash_path}" AND EXISTS "${_wcrash_path}")
      get_filename_component(_wcrash_path "${_wcrash_path}" ABSOLUTE)
      list(APPEND WCRASH_RUNTIME_DLLS "${_wcrash_path}")
    endif()
  endforeach()
  # (Debian's are in gcc-mingw-w64-i686-posix-runtime and mingw-w64-i686-dev, which the
  # compiler package depends on.)
  if(WCRASH_RUNTIME_DLLS MATCHES "libstdc\\+\\+-6\\.dll")
    set(WCRASH_HAVE_RUNTIME_DLLS ON)
  else()
    set(WCRASH_HAVE_RUNTIME_DLLS OFF)
  endif()
  if(WCRASH_SHARED_RUNTIME AND NOT WCRASH_HAVE_RUNTIME_DLLS)
    message(FATAL_ERROR "WCRASH_SHARED_RUNTIME: ${CMAKE_CXX_COMPILER} ships no libstdc++-6.dll")
  endif()

  # wcrash_copy_runtime_dlls(TARGET): puts the runtime DLLs beside TARGET's file after each link.
  function(wcrash_copy_runtime_dlls target)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E copy_if_different ${WCRASH_RUNTIME_DLLS} "$<TARGET_FILE_DIR:${target}>"
      VERBATIM)
  endfunction()
endif()
