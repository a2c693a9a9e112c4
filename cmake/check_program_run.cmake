# Runs a built program once and checks how it ended: the exit status and,
# where given, standard output and standard error exactly. A program that the
# system refuses to start (a broken signature, a library it may not load) or
# that dies of a signal fails the check with what happened.
#
#   cmake -DPROGRAM=<path> [-DARGS="<a> <b>"] -DSTATUS="<n> [<n>...]" [-DOUT=<text>] [-DERR=<text>]
#         -P check_program_run.cmake
# With several statuses any one is accepted; OUT and ERR then apply to the first.
separate_arguments(ARGS UNIX_COMMAND "${ARGS}")
separate_arguments(STATUS UNIX_COMMAND "${STATUS}")
execute_process(COMMAND "${PROGRAM}" ${ARGS}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
                INPUT_FILE /dev/null TIMEOUT 30)
list(FIND STATUS "${status}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: ended with '${status}', expected ${STATUS}; stderr: ${err}")
endif()
if(at EQUAL 0)
  if(DEFINED OUT AND NOT out STREQUAL OUT)
    message(FATAL_ERROR "${PROGRAM} ${ARGS}: stdout '${out}', expected '${OUT}'")
  endif()
  if(DEFINED ERR AND NOT err STREQUAL ERR)
    message(FATAL_ERROR "${PROGRAM} ${ARGS}: stderr '${err}', expected '${ERR}'")
  endif()
endif()
