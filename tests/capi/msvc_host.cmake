# The Visual C++-ABI host: msvc_host.c built by clang for i686-pc-windows-msvc and linked by
# lld-link against WCrashHandler.lib and a kernel32 import library made here, with no C
# runtime (there is none for that ABI on this machine), then run under Wine beside the DLL.
find_program(WCRASH_CLANG_MSVC NAMES clang-14 clang)
find_program(WCRASH_LLD_LINK NAMES lld-link-14 lld-link)
find_program(WCRASH_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT WCRASH_CLANG_MSVC OR NOT WCRASH_LLD_LINK OR NOT WCRASH_LLVM_DLLTOOL)
  message(STATUS "clang, lld-link or llvm-dlltool missing: the Visual C++-ABI host is not built")
  return()
endif()

set(msvc_dir "${CMAKE_CURRENT_BINARY_DIR}/msvc-host")
set(msvc_exe "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/wcrash_msvc_host.exe")
set(msvc_flags --target=i686-pc-windows-msvc -ffreestanding -nostdlib -fno-builtin -Wall -Wextra)
if(WCRASH_WERROR)
  list(APPEND msvc_flags -Werror)
endif()
add_custom_command(OUTPUT "${msvc_exe}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${msvc_dir}"
  COMMAND "${WCRASH_LLVM_DLLTOOL}" -m i386 -k -d "${CMAKE_CURRENT_SOURCE_DIR}/kernel32.def"
          -l "${msvc_dir}/kernel32.lib"
  COMMAND "${WCRASH_CLANG_MSVC}" ${msvc_flags} "-I${PROJECT_SOURCE_DIR}/src"
          -c "${CMAKE_CURRENT_SOURCE_DIR}/msvc_host.c" -o "${msvc_dir}/msvc_host.obj"
  COMMAND "${WCRASH_LLD_LINK}" /nologo /entry:host_main /nodefaultlib /subsystem:console "/out:${msvc_exe}"
          "${msvc_dir}/msvc_host.obj" "${WCRASH_MSVC_IMPORT_LIB}" "${msvc_dir}/kernel32.lib"
  DEPENDS msvc_host.c kernel32.def "${WCRASH_MSVC_IMPORT_LIB}" "${PROJECT_SOURCE_DIR}/src/WCrashHandler/wcrash.h"
  COMMENT "Visual C++-ABI host wcrash_msvc_host.exe")
add_custom_target(wcrash_msvc_host ALL DEPENDS "${msvc_exe}")
add_dependencies(wcrash_msvc_host wcrash_msvc_import_lib WCrashHandler)

add_test(NAME capi.msvc_abi_host
  COMMAND bash -c "rm -rf \"$1\" && mkdir -p \"$1\" && cd \"$1\" && \"$2\" \"$3\" \"$4\"" _
          "${msvc_dir}/run" "${CMAKE_CROSSCOMPILING_EMULATOR}" "${msvc_exe}" "${PROJECT_VERSION}")
