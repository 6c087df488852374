# Runs a program and checks how it ends, for tests of the program as a person
# runs it: its exit status must be EXPECT_STATUS (a crash or a signal is not
# a status, so it never passes) and its standard error must match
# EXPECT_STDERR.
#   cmake -DPROGRAM=<file> -DARGS=<a;b> -DEXPECT_STATUS=2 -DEXPECT_STDERR=<regex> -P expect_exit.cmake
execute_process(COMMAND "${PROGRAM}" ${ARGS}
                RESULT_VARIABLE status
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status STREQUAL "${EXPECT_STATUS}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS} ended with \"${status}\", not status ${EXPECT_STATUS}\nstderr: ${err}")
endif()
if(NOT err MATCHES "${EXPECT_STDERR}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: standard error does not match ${EXPECT_STDERR}:\n${err}")
endif()
