# GoogleTest for the suites, and how each suite becomes CTest tests.
#
# A native build uses the installed GoogleTest. A cross build (or a machine
# where none is installed) builds it for the target from Debian's sources,
# under the same target names, so the suites link it the same way. Where
# neither is found NBIO_HAVE_GTEST is off, and the top level leaves tests/
# out: the library and the self-test need no GoogleTest.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest QUIET)
endif()
set(NBIO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, built when no installed one fits")
if(NOT TARGET GTest::gtest_main AND EXISTS ${NBIO_GTEST_SOURCE}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "")
  set(INSTALL_GTEST OFF CACHE BOOL "")
  set(gtest_force_shared_crt ON CACHE BOOL "")
  add_subdirectory(${NBIO_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
if(TARGET GTest::gtest_main)
  set(NBIO_HAVE_GTEST ON)
else()
  set(NBIO_HAVE_GTEST OFF)
endif()
include(GoogleTest)

# Under an emulator a program's cases run one after another, and mostly wait
# on the emulator rather than use a core; split into shares, a long suite's
# cases run side by side.
set(NBIO_EMULATOR_SHARDS 1 CACHE STRING "Under an emulator, the number of tests each GoogleTest program is split into")

# nbio_emulated_gtest(NAME TARGET ENVIRONMENT_MODIFICATION [PROPERTY VALUE ...]):
# the test NAME runs all of TARGET under the emulator, or with
# NBIO_EMULATOR_SHARDS above 1, the tests NAME.1ofN ... NAME.NofN each run
# one share of its cases.
function(nbio_emulated_gtest name target environment)
  if(NBIO_EMULATOR_SHARDS GREATER 1)
    foreach(index RANGE 1 ${NBIO_EMULATOR_SHARDS})
      math(EXPR shard "${index} - 1")
      set(test ${name}.${index}of${NBIO_EMULATOR_SHARDS})
      add_test(NAME ${test} COMMAND ${CMAKE_COMMAND} -DSHARD=${shard} -DSHARDS=${NBIO_EMULATOR_SHARDS}
        "-DCOMMAND=${CMAKE_CROSSCOMPILING_EMULATOR};$<TARGET_FILE:${target}>"
        -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/NbioGtestShard.cmake)
      set_tests_properties(${test} PROPERTIES ${ARGN} ENVIRONMENT_MODIFICATION "${environment}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ${ARGN} ENVIRONMENT_MODIFICATION "${environment}")
  endif()
endfunction()

# nbio_gtest(TARGET [PROPERTIES ...]): registers a GoogleTest program. Natively
# each case is a test of its own; under an emulator the program is one test
# (or NBIO_EMULATOR_SHARDS of them), since every start of the emulator costs
# seconds.
function(nbio_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES")
  if(CMAKE_CROSSCOMPILING)
    nbio_emulated_gtest(${target} ${target} "" ${arg_PROPERTIES})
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
    if(CMAKE_CROSSCOMPILING)
      nbio_emulated_gtest(${target}.${engine} ${target} NBIO_ENGINE=set:${engine} ${arg_PROPERTIES})
    else()
      gtest_discover_tests(${target} TEST_PREFIX "${target}.${engine}." DISCOVERY_TIMEOUT 30
        PROPERTIES ENVIRONMENT_MODIFICATION NBIO_ENGINE=set:${engine} ${arg_PROPERTIES})
    endif()
  endforeach()
endfunction()
