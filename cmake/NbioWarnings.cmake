# nbio_warnings(TARGET): the warning set every project target builds clean with.
function(nbio_warnings target)
  if(CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${NBIO_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${NBIO_WERROR}>:-Werror>)
  endif()
endfunction()
