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

if(WCRASH_SANITIZE)
  set(_wcrash_sanitize_flags -fsanitize=${WCRASH_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_wcrash_sanitize_flags})
  add_link_options(${_wcrash_sanitize_flags})
endif()

# The fuzz targets need the library's own code instrumented for coverage, not only the targets.
if(WCRASH_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
