# Build steps for a game that uses the installed package (included by WCrashHandlerConfig.cmake).
#
#   wcrash_copy_runtime(TARGET)
#       After each build of TARGET, copies WCrashHandler.dll and wcrash_watcher.exe beside its
#       program (Windows; the crash guard starts the watcher from the DLL's folder). Elsewhere
#       the program finds the shared library through its run path and nothing is copied.
#
#   wcrash_upload_debug_files(TARGET URL [TOKEN_FILE])
#       After each build of TARGET, posts its program and its debug file (the PDB under a
#       Visual C++-ABI linker; the program's own DWARF under mingw-w64 and on Linux) to URL,
#       the collector's /api/symbols address, with `wcrash symbols upload`. TOKEN_FILE holds the
#       collector's symbols token. A failed upload fails the build with the collector's answer;
#       WCRASH_UPLOAD_WARN_ONLY=ON makes it a warning.
#
# Settings: WCRASH_TOOL, the wcrash program that uploads (default: the package's own when it runs
# on this machine, else `wcrash` on the PATH, else the package's wcrash.exe through
# CMAKE_CROSSCOMPILING_EMULATOR).

option(WCRASH_UPLOAD_WARN_ONLY "A failed upload of debug files warns instead of failing the build" OFF)

set(_wcrash_tools_dir "${CMAKE_CURRENT_LIST_DIR}")

function(wcrash_copy_runtime target)
  if(NOT TARGET WCrashHandler::watcher)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different
            "$<TARGET_FILE:WCrashHandler::WCrashHandler>" "$<TARGET_FILE:WCrashHandler::watcher>"
            "$<TARGET_FILE_DIR:${target}>"
    COMMENT "WCrashHandler.dll and wcrash_watcher.exe beside ${target}"
    VERBATIM)
endfunction()

# The command that runs the wcrash tool on this build machine.
function(_wcrash_tool_command out)
  if(WCRASH_TOOL)
    set(${out} "${WCRASH_TOOL}" PARENT_SCOPE)
    return()
  endif()
  set(_own "${WCRASH_PACKAGE_PREFIX}/bin/wcrash")
  if(CMAKE_HOST_WIN32 AND EXISTS "${_own}.exe")
    set(${out} "${_own}.exe" PARENT_SCOPE)
    return()
  endif()
  if(NOT CMAKE_HOST_WIN32 AND NOT WIN32 AND EXISTS "${_own}")
    set(${out} "${_own}" PARENT_SCOPE)
    return()
  endif()
  find_program(WCRASH_TOOL_ON_PATH NAMES wcrash NO_CMAKE_FIND_ROOT_PATH)
  if(WCRASH_TOOL_ON_PATH)
    set(${out} "${WCRASH_TOOL_ON_PATH}" PARENT_SCOPE)
  elseif(CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS "${_own}.exe")
    set(${out} ${CMAKE_CROSSCOMPILING_EMULATOR} "${_own}.exe" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "wcrash_upload_debug_files: no wcrash program for this machine; set WCRASH_TOOL "
                        "(the Linux archive's bin/wcrash on a Linux build host)")
  endif()
endfunction()

function(wcrash_upload_debug_files target url)
  set(_token "")
  if(ARGC GREATER 2)
    set(_token "${ARGV2}")
  endif()
  _wcrash_tool_command(_tool)
  set(_files "$<TARGET_FILE:${target}>")
  # A Visual C++-ABI linker writes the debug information into a PDB beside the program; mingw's
  # and Linux linkers leave it in the program (DWARF).
  if(MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC")
    list(APPEND _files "$<TARGET_PDB_FILE:${target}>")
  endif()
  string(REPLACE ";" "|" _tool_arg "${_tool}")
  string(REPLACE ";" "|" _files_arg "${_files}")
  if(WCRASH_UPLOAD_WARN_ONLY)
    set(_warn ON)
  else()
    set(_warn OFF)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DTOOL=${_tool_arg}" "-DURL=${url}" "-DTOKEN_FILE=${_token}"
            "-DFILES=${_files_arg}" "-DWARN_ONLY=${_warn}"
            -P "${_wcrash_tools_dir}/WCrashHandlerUpload.cmake"
    COMMENT "Uploading the debug files of ${target} to ${url}"
    VERBATIM)
endfunction()
