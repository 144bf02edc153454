# nbio_check_header_version(HEADER): the project's declared version is the
# one users see, so the version macros in HEADER must spell the same numbers.
# A release bumps both; a configure that finds them apart stops here.
function(nbio_check_header_version header)
  file(STRINGS ${header} lines REGEX "^#define NBIO_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
  foreach(part MAJOR MINOR PATCH)
    set(found "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define NBIO_VERSION_${part} ([0-9]+)$")
        set(found ${CMAKE_MATCH_1})
      endif()
    endforeach()
    string(TOLOWER ${part} lower)
    set(wanted ${PROJECT_VERSION_${part}})
    if(NOT found STREQUAL wanted)
      message(FATAL_ERROR "${header}: NBIO_VERSION_${part} is '${found}' but the project's version "
                          "${PROJECT_VERSION} has ${lower} '${wanted}'; make them agree")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
endfunction()
