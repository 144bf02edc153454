# nbio_warnings(TARGET): the warning set every project target builds clean with.
function(nbio_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${NBIO_WERROR}>:-Werror>)
endfunction()
