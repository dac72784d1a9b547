# Runs a built program's `completion` command and stores the script it prints. Called at build time:
#   cmake -DPROGRAM=<path> -DSHELL_NAME=bash|zsh|fish -DOUTPUT=<file> -P writeCompletion.cmake
execute_process(COMMAND ${PROGRAM} completion ${SHELL_NAME}
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME}: exit status ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
