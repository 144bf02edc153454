# GoogleTest for the suites, and how each suite becomes CTest tests.
#
# A native build uses the installed GoogleTest. A cross build (or a machine
# where none is installed) builds it for the target from Debian's sources,
# under the same target names, so the suites link it the same way.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
endif()
if(NOT TARGET GTest::gtest_main)
  set(NBIO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built when no installed one fits")
  if(NOT EXISTS ${NBIO_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest for this target: install it, or point NBIO_GTEST_SOURCE at its sources "
                        "(Debian: apt-get install googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "")
  set(INSTALL_GTEST OFF CACHE BOOL "")
  set(gtest_force_shared_crt ON CACHE BOOL "")
  add_subdirectory(${NBIO_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)

# nbio_gtest(TARGET [PROPERTIES ...]): registers a GoogleTest program. Natively
# each case is a test of its own; under an emulator the program is one test,
# since every start of the emulator costs seconds.
function(nbio_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    if(arg_PROPERTIES)
      set_tests_properties(${target} PROPERTIES ${arg_PROPERTIES})
    endif()
  else()
    gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_TIMEOUT 30 PROPERTIES ${arg_PROPERTIES})
  endif()
endfunction()

# nbio_gtest_on_engines(TARGET ENGINES ENGINE... [PROPERTIES ...]): registers
# one GoogleTest program once per asynchronous engine, as nbio_gtest does,
# the engine picked by NBIO_ENGINE at run time and named in each test's name.
function(nbio_gtest_on_engines target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENGINES;PROPERTIES")
  foreach(engine IN LISTS arg_ENGINES)
    set(properties ENVIRONMENT_MODIFICATION NBIO_ENGINE=set:${engine} ${arg_PROPERTIES})
    if(CMAKE_CROSSCOMPILING)
      add_test(NAME ${target}.${engine} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${target}.${engine} PROPERTIES ${properties})
    else()
      gtest_discover_tests(${target} TEST_PREFIX "${target}.${engine}." DISCOVERY_TIMEOUT 30
        PROPERTIES ${properties})
    endif()
  endforeach()
endfunction()
