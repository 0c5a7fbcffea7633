# Runs PROGRAM (with the ;-separated ARGUMENTS, if any) and fails unless it exits with 0 and
# writes exactly the bytes of EXPECTED.
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS} OUTPUT_VARIABLE output RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} exited with ${status}")
endif()
file(READ ${EXPECTED} expected)
if(NOT output STREQUAL expected)
    message(FATAL_ERROR "${PROGRAM} wrote:\n${output}\ninstead of:\n${expected}")
endif()
