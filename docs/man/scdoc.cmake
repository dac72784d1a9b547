# Runs scdoc, which reads standard input only, over INPUT and writes OUTPUT. The page is written to a
# temporary file first, so a failed run leaves no half page that the build would take as up to date.
foreach(var SCDOC INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "scdoc.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND ${SCDOC}
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${OUTPUT}.tmp
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc failed on ${INPUT} (${status}):\n${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
