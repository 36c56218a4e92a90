# Runs tests/network/bad_alloc_host as a child process and checks where the library's
# std::bad_alloc went:
#   cmake -DHOST=EXE [-DEMULATOR=RUNNER] -DEXPECT=caught|terminate -P check_bad_alloc.cmake
#   caught     the host's catch (std::bad_alloc) took it: exit status 0
#   terminate  it could not reach the host: the runtime's terminate message and a failed exit
foreach(var HOST EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_bad_alloc: ${var} not set")
  endif()
endforeach()
execute_process(COMMAND ${EMULATOR} "${HOST}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
message(STATUS "exit status: ${status}\nstdout: ${out}\nstderr: ${err}")
set(terminate_message "terminate called after throwing an instance of 'std::bad_array_new_length'")
if(EXPECT STREQUAL "caught")
  if(NOT status EQUAL 0 OR NOT out MATCHES "caught std::bad_alloc: std::bad_array_new_length")
    message(FATAL_ERROR "the host did not catch std::bad_alloc")
  endif()
elseif(EXPECT STREQUAL "terminate")
  string(FIND "${err}" "${terminate_message}" at)
  if(status EQUAL 0 OR at EQUAL -1 OR out MATCHES "caught")
    message(FATAL_ERROR "expected the process to end with: ${terminate_message}")
  endif()
else()
  message(FATAL_ERROR "check_bad_alloc: EXPECT must be caught or terminate, not ${EXPECT}")
endif()
