# cmake -DEMULATOR=A|B -DPROGRAM=nbio_test -DWORK=DIR -P run_self_test.cmake:
# runs the self-test in the empty folder DIR (through EMULATOR, '|' between
# its words, when there is one) and checks that it exits 0, prints nothing
# and leaves test.bin of 1 MiB.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM} WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}\n${out}${err}")
endif()
if(NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} printed something:\n${out}${err}")
endif()
if(NOT EXISTS ${WORK}/test.bin)
  message(FATAL_ERROR "${PROGRAM} left no test.bin in ${WORK}")
endif()
file(SIZE ${WORK}/test.bin size)
if(NOT size EQUAL 1048576)
  message(FATAL_ERROR "${WORK}/test.bin is ${size} bytes, not 1048576")
endif()
