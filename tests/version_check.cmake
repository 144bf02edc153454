# Runs the configure-time version check on HEADER against VERSION.
# Run as: cmake -DHEADER=... -DVERSION=... -P version_check.cmake
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 PROJECT_VERSION_MAJOR)
list(GET parts 1 PROJECT_VERSION_MINOR)
list(GET parts 2 PROJECT_VERSION_PATCH)
set(PROJECT_VERSION ${VERSION})
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/NbioVersionCheck.cmake)
nbio_check_header_version(${HEADER})
message(STATUS "version check passed")
