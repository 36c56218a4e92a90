# cmake -P script behind wcrash_upload_debug_files: runs `wcrash symbols upload` and turns its
# failure into a failed build step (or a warning with WARN_ONLY=ON), showing the collector's answer.
string(REPLACE "|" ";" tool "${TOOL}")
string(REPLACE "|" ";" files "${FILES}")
set(token_args)
if(TOKEN_FILE)
  set(token_args --token-file "${TOKEN_FILE}")
endif()
execute_process(COMMAND ${tool} symbols upload --url "${URL}" ${token_args} ${files}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message("${out}")
  return()
endif()
# The tool's lines as they are (a warning or an error would rewrap them), then the verdict.
message(NOTICE "${out}${err}")
if(WARN_ONLY)
  message(WARNING "uploading debug files to ${URL} failed (exit ${status}); the build goes on (WCRASH_UPLOAD_WARN_ONLY)")
else()
  message(FATAL_ERROR "uploading debug files to ${URL} failed (exit ${status})")
endif()
