# Install rules: headers, the library, a CMake config package with its
# version file, and a pkg-config file. Everything installed is relocatable,
# so `cmake --install --prefix` may put it anywhere.
include(CMakePackageConfigHelpers)

set(nbio_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nbio)
set(nbio_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS nbio EXPORT nbioTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/file/nbio/nbio.h ${PROJECT_SOURCE_DIR}/file/nbio/nbio.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nbio)

install(EXPORT nbioTargets NAMESPACE nbio:: DESTINATION ${nbio_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nbioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/nbioConfig.cmake INSTALL_DESTINATION ${nbio_cmake_dir})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/nbioConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/nbioConfig.cmake ${PROJECT_BINARY_DIR}/nbioConfigVersion.cmake
  DESTINATION ${nbio_cmake_dir})

# The .pc file finds its prefix from where it lies.
if(IS_ABSOLUTE ${nbio_pkgconfig_dir})
  set(NBIO_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH nbio_up /${nbio_pkgconfig_dir} /)
  string(REGEX REPLACE "/$" "" nbio_up "${nbio_up}")
  set(NBIO_PC_PREFIX "\${pcfiledir}/${nbio_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(NBIO_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(NBIO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# The library needs no C++ runtime, so a static build needs no extra library.
get_target_property(nbio_type nbio TYPE)
if(nbio_type STREQUAL "SHARED_LIBRARY")
  set(NBIO_PC_CFLAGS " -DNBIO_SHARED")
else()
  set(NBIO_PC_CFLAGS "")
  # liburing is a shared library of its own, and the worker engine runs on
  # POSIX threads: a static nbio's users link both.
  if(NBIO_HAVE_URING)
    set(NBIO_PC_LIBS " -luring")
  endif()
  if(NOT WIN32)
    string(APPEND NBIO_PC_LIBS " -pthread")
  endif()
endif()
# pkg-config cannot tell a C++ link from a C one: --static gives MinGW users
# -static, which a C++ program needs to start without its runtime's DLLs.
set(NBIO_PC_LIBS_PRIVATE "")
if(MINGW AND NBIO_MINGW_STATIC)
  set(NBIO_PC_LIBS_PRIVATE " -static")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/nbio.pc.in ${PROJECT_BINARY_DIR}/nbio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nbio.pc DESTINATION ${nbio_pkgconfig_dir})

# The licence goes with every installed copy of the library.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nbio)
