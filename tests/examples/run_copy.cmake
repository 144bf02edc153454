# cmake -DEMULATOR=A|B -DPROGRAM=nbio-copy -DWORK=DIR -P run_copy.cmake: in
# the empty folder DIR, copies a 3 MiB file over an older, shorter one with
# nbio-copy (through EMULATOR, '|' between its words, when there is one), and
# checks the exit status, the copy byte for byte, and the summary lines it
# prints when its output is not a terminal. The target's name is Cyrillic,
# which no Western ANSI code page can spell, so it arrives whole only
# through the wide command line.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
string(RANDOM LENGTH 4096 block)
string(REPEAT "${block}" 768 content)
file(WRITE ${WORK}/source.bin "${content}")
set(target "копия.bin")
file(WRITE ${WORK}/${target} "older")
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM} source.bin ${target} WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nbio-copy exited with ${status}\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/source.bin ${WORK}/${target}
  RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  file(GLOB names RELATIVE ${WORK} ${WORK}/*)
  message(FATAL_ERROR "${target} differs from source.bin (the folder holds: ${names})")
endif()
foreach(kind reading writing)
  if(NOT out MATCHES "${kind}: 3145728 bytes, [0-9.]+ s, [0-9.]+ MiB/s\n")
    message(FATAL_ERROR "no '${kind}' summary line in nbio-copy's output:\n${out}")
  endif()
endforeach()
file(GLOB left ${WORK}/.${target}.*)
if(left)
  message(FATAL_ERROR "nbio-copy left a temporary file: ${left}")
endif()
