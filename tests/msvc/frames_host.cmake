# The Visual C++-ABI game: frames_host.c built by clang-cl (/O2 /Oy /Zi) and linked by lld-link
# /debug with its PDB, against WCrashHandler.lib and a kernel32 import library made here, with
# no C runtime. The source comes after "--": clang-cl would read "/work/..." as its /w option. Its test crashes it under Wine with the guard and hands the report and the
# debug files to the Linux build's collector (`wcrash collect`), found at test time.
find_program(WCRASH_CLANG_CL NAMES clang-cl-14 clang-cl)
find_program(WCRASH_LLD_LINK NAMES lld-link-14 lld-link)
find_program(WCRASH_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
find_program(WCRASH_LLVM_RC NAMES llvm-rc-14 llvm-rc)
if(NOT WCRASH_CLANG_CL OR NOT WCRASH_LLD_LINK OR NOT WCRASH_LLVM_DLLTOOL OR NOT WCRASH_LLVM_RC)
  message(STATUS "clang-cl, lld-link, llvm-dlltool or llvm-rc missing: the frame-data host is not built")
  return()
endif()
# The Linux build's wcrash tool, whose collector analyses the dump (the Windows build has none).
set(WCRASH_LINUX_WCRASH "${PROJECT_SOURCE_DIR}/build/tools/wcrash" CACHE FILEPATH
    "The Linux build's wcrash, for the tests that need its collector")

set(frames_dir "${CMAKE_CURRENT_BINARY_DIR}/frames-host")
set(frames_exe "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/wcrash_frames_host.exe")
set(frames_pdb "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/wcrash_frames_host.pdb")
set(frames_flags /nologo --target=i686-pc-windows-msvc /O2 /Oy /Zi /GS- /W4 -fno-builtin)
if(WCRASH_WERROR)
  list(APPEND frames_flags /WX)
endif()
add_custom_command(OUTPUT "${frames_exe}" "${frames_pdb}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${frames_dir}"
  COMMAND "${WCRASH_LLVM_DLLTOOL}" -m i386 -k -d "${CMAKE_CURRENT_SOURCE_DIR}/kernel32.def"
          -l "${frames_dir}/kernel32.lib"
  COMMAND "${WCRASH_LLVM_RC}" /nologo "/fo${frames_dir}/frames_host.res" -- "${CMAKE_CURRENT_SOURCE_DIR}/frames_host.rc"
  COMMAND "${WCRASH_CLANG_CL}" ${frames_flags} "-I${PROJECT_SOURCE_DIR}/src"
          "/Fo${frames_dir}/frames_host.obj" /c -- "${CMAKE_CURRENT_SOURCE_DIR}/frames_host.c"
  COMMAND "${WCRASH_LLD_LINK}" /nologo /debug /entry:host_main /nodefaultlib /subsystem:console
          "/out:${frames_exe}" "/pdb:${frames_pdb}"
          "${frames_dir}/frames_host.obj" "${frames_dir}/frames_host.res" "${WCRASH_MSVC_IMPORT_LIB}" "${frames_dir}/kernel32.lib"
  DEPENDS frames_host.c frames_host.rc kernel32.def "${WCRASH_MSVC_IMPORT_LIB}" "${PROJECT_SOURCE_DIR}/src/WCrashHandler/wcrash.h"
  COMMENT "Visual C++-ABI game wcrash_frames_host.exe with its PDB")
add_custom_target(wcrash_frames_host ALL DEPENDS "${frames_exe}")
add_dependencies(wcrash_frames_host wcrash_msvc_import_lib WCrashHandler wcrash_watcher)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME collector.msvc_frame_data
    COMMAND "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_SOURCE_DIR}/check_frames.py"
            --host "${frames_exe}" --pdb "${frames_pdb}"
            --dll "$<TARGET_FILE:WCrashHandler>" --watcher "$<TARGET_FILE:wcrash_watcher>"
            --emulator "${CMAKE_CROSSCOMPILING_EMULATOR}" --wcrash "${WCRASH_LINUX_WCRASH}"
            --work "${frames_dir}/run")
  # 77: the Linux build's wcrash is not there to analyse the dump.
  set_tests_properties(collector.msvc_frame_data PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
