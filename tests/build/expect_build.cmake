# expect_build.cmake - builds one target of a build tree and checks the outcome:
#   cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=<regex>|builds -P expect_build.cmake
# With EXPECT=builds the build must succeed; otherwise it must fail with output matching the
# regular expression, so that a failure for some other reason does not pass.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(EXPECT STREQUAL "builds")
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${TARGET} was expected to build, and failed:\n${output}")
    endif()
elseif(status EQUAL 0)
    message(FATAL_ERROR "${TARGET} was expected to fail to build, and built:\n${output}")
elseif(NOT output MATCHES "${EXPECT}")
    message(FATAL_ERROR "${TARGET} failed, but not with '${EXPECT}':\n${output}")
else()
    message(STATUS "${TARGET} failed as expected ('${EXPECT}')")
endif()
