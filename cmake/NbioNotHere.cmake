# nbio_not_here(WHAT WHY): says at configure time what this build leaves out
# because it cannot exist on the target system.
function(nbio_not_here what why)
  message(STATUS "${what}: not built for ${CMAKE_SYSTEM_NAME} (${why})")
endfunction()
