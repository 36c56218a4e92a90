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

if(WCRASH_SANITIZE)
  set(_wcrash_sanitize_flags -fsanitize=${WCRASH_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_wcrash_sanitize_flags})
  add_link_options(${_wcrash_sanitize_flags})
endif()

# The fuzz targets need the library's own code instrumented for coverage, not only the targets.
if(WCRASH_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
