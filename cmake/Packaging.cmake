# Installs the library, its headers, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

set(WCRASH_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/WCrashHandler")

install(TARGETS WCrashHandler EXPORT WCrashHandlerTargets
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/WCrashHandler")

if(TARGET wcrash_watcher)
  # The crash guard looks for its watcher beside the DLL; hosts copy it there as
  # WCrashHandler::watcher (wcrash_copy_runtime).
  set_target_properties(wcrash_watcher PROPERTIES EXPORT_NAME watcher)
  install(TARGETS wcrash_watcher EXPORT WCrashHandlerTargets RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

install(EXPORT WCrashHandlerTargets
  NAMESPACE WCrashHandler::
  DESTINATION "${WCRASH_CMAKE_DIR}")

# Where the Visual C++ import library lies (Windows only; the config file checks it is there).
set(WCRASH_MSVC_IMPORT_LIB_DIR "${CMAKE_INSTALL_LIBDIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/WCrashHandlerConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/WCrashHandlerConfig.cmake"
  INSTALL_DESTINATION "${WCRASH_CMAKE_DIR}"
  PATH_VARS WCRASH_MSVC_IMPORT_LIB_DIR)
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/WCrashHandlerConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/WCrashHandlerConfig.cmake"
  "${PROJECT_BINARY_DIR}/WCrashHandlerConfigVersion.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/WCrashHandlerTools.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/WCrashHandlerUpload.cmake"
  DESTINATION "${WCRASH_CMAKE_DIR}")

# Paths in the .pc file stay relative to its own location so the package can be moved.
file(RELATIVE_PATH WCRASH_PC_TO_PREFIX
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${CMAKE_CURRENT_LIST_DIR}/WCrashHandler.pc.in"
  "${PROJECT_BINARY_DIR}/WCrashHandler.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/WCrashHandler.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
