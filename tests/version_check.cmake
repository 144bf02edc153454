# Reads the version of HEADER with the macro named PART left out.
# Run as: cmake -DHEADER=... -DPART=MINOR -DWORK=... -P version_check.cmake
cmake_policy(VERSION 3.25)
file(STRINGS ${HEADER} lines)
list(FILTER lines EXCLUDE REGEX "^#define NBIO_VERSION_${PART} ")
list(JOIN lines "\n" text)
file(WRITE ${WORK}/nbio.h "${text}\n")
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/NbioVersion.cmake)
nbio_header_version(${WORK}/nbio.h version)
message(STATUS "read version ${version}")
