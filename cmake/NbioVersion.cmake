# nbio_header_version(HEADER OUT): the version that HEADER's NBIO_VERSION_*
# macros spell, as MAJOR.MINOR.PATCH. The header is the one place a release
# states its version; the project, its package and its .pc file take it from
# there. A header that lacks one of the macros stops the configure.
function(nbio_header_version header out)
  file(STRINGS ${header} lines REGEX "^#define NBIO_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
  set(version "")
  foreach(part MAJOR MINOR PATCH)
    set(found "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define NBIO_VERSION_${part} ([0-9]+)$")
        set(found ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(found STREQUAL "")
      message(FATAL_ERROR "no '#define NBIO_VERSION_${part} N' line in ${header}, so no version to build")
    endif()
    list(APPEND version ${found})
  endforeach()
  list(JOIN version "." version)
  set(${out} ${version} PARENT_SCOPE)
endfunction()
