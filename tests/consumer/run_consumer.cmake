# Builds and runs the consumer programs against nbio the way a user would.
cmake_policy(VERSION 3.25)
# Run as: cmake -DKIND=... -D... -P run_consumer.cmake
#   KIND          pkg-config | find-package | subdirectory | cxx-only-subdirectory
#                 | shared | c-only
#   NBIO_BUILD    the built project tree to install from
#   NBIO_SOURCE   the project's source tree
#   WORK          a scratch directory, emptied first
#   VERSION       the project's version, which the programs must print
#   C_COMPILER, CXX_COMPILER, GENERATOR, PKG_CONFIG, NM
#   FLAGS         extra compile and link flags for everything built here
#                 (the sanitizers, when the suite runs under them)

set(here ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(prefix ${WORK}/prefix)
separate_arguments(flags UNIX_COMMAND "${FLAGS}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "failed (${rc}): ${line}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Runs a consumer program, which saves and loads a file and prints the
# version its nbio header declares.
function(check_program program)
  run(${program} ${WORK}/data.bin)
  string(STRIP "${run_output}" printed)
  if(NOT printed STREQUAL VERSION)
    message(FATAL_ERROR "${program} printed '${printed}', expected version ${VERSION}")
  endif()
endfunction()

function(configure_and_build source build)
  run(${CMAKE_COMMAND} -S ${source} -B ${build} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${FLAGS}"
      ${ARGN})
  run(${CMAKE_COMMAND} --build ${build} -j 4)
endfunction()

function(build_with_find_package)
  configure_and_build(${here}/find_package ${WORK}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DNBIO_PREFIX=${prefix})
  check_program(${WORK}/consumer/consumer_cpp)
  check_program(${WORK}/consumer/consumer_c)
  # A project that enables C++ alone finds the package too.
  configure_and_build(${here}/cxx_only ${WORK}/cxx_only -DCMAKE_PREFIX_PATH=${prefix})
  check_program(${WORK}/cxx_only/consumer_cpp)
endfunction()

# A project that enables C alone: no C++ compiler, runtime or linker.
function(build_c_only_with_find_package)
  configure_and_build(${here}/c_only ${WORK}/c_only
    -DCMAKE_PREFIX_PATH=${prefix} -DNBIO_PREFIX=${prefix})
  check_program(${WORK}/c_only/consumer_c)
endfunction()

function(build_nbio)
  configure_and_build(${NBIO_SOURCE} ${WORK}/nbio -DNBIO_WERROR=ON
    -DNBIO_BUILD_TESTS=OFF -DNBIO_BUILD_EXAMPLES=OFF -DNBIO_BUILD_BENCH=OFF -DNBIO_INSTALL=ON
    -DNBIO_URING=${URING} ${ARGN})
  run(${CMAKE_COMMAND} --install ${WORK}/nbio --prefix ${prefix})
endfunction()

if(KIND STREQUAL "pkg-config")
  if(NOT PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is not installed (Debian: apt-get install pkgconf)")
  endif()
  run(${CMAKE_COMMAND} --install ${NBIO_BUILD} --prefix ${prefix})
  file(GLOB_RECURSE pc_file ${prefix}/nbio.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --modversion nbio)
  string(STRIP "${run_output}" pc_version)
  if(NOT pc_version STREQUAL VERSION)
    message(FATAL_ERROR "nbio.pc says version '${pc_version}', expected ${VERSION}")
  endif()
  run(${PKG_CONFIG} --cflags --libs nbio)
  separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
  # A shared build is found at run time through the rpath.
  run(${PKG_CONFIG} --variable=libdir nbio)
  string(STRIP "${run_output}" pc_libdir)
  run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${flags} ${here}/consumer.c ${pc_flags}
      -Wl,-rpath,${pc_libdir} -o ${WORK}/consumer_c)
  check_program(${WORK}/consumer_c)
elseif(KIND STREQUAL "find-package")
  run(${CMAKE_COMMAND} --install ${NBIO_BUILD} --prefix ${prefix})
  build_with_find_package()
elseif(KIND STREQUAL "subdirectory")
  configure_and_build(${here}/subdirectory ${WORK}/consumer -DNBIO_SOURCE_DIR=${NBIO_SOURCE})
  check_program(${WORK}/consumer/consumer_cpp)
  check_program(${WORK}/consumer/consumer_c)
elseif(KIND STREQUAL "cxx-only-subdirectory")
  configure_and_build(${here}/cxx_only ${WORK}/consumer -DNBIO_SOURCE_DIR=${NBIO_SOURCE})
  check_program(${WORK}/consumer/consumer_cpp)
elseif(KIND STREQUAL "c-only")
  build_nbio(-DBUILD_SHARED_LIBS=OFF)
  file(GLOB_RECURSE archive ${prefix}/libnbio.a)
  # The archive needs nothing from the C++ runtime: no mangled name, no
  # exception or guard support.
  run(${NM} -u --format=posix ${archive})
  string(REGEX MATCHALL "[^\n]+" symbols "${run_output}")
  foreach(symbol IN LISTS symbols)
    string(REGEX REPLACE " .*" "" name "${symbol}")
    if(name MATCHES "^(_Z|__cxa|__gxx)")
      message(FATAL_ERROR "libnbio.a needs ${name} from the C++ runtime; a C program could not link it")
    endif()
  endforeach()
  build_c_only_with_find_package()
  # The C compiler alone, given the archive by name as a user without any
  # build system would (with liburing, where the back end was built).
  run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror ${flags} -I${prefix}/include
      ${here}/consumer.c ${archive} ${LIBS} -o ${WORK}/consumer_cc)
  check_program(${WORK}/consumer_cc)
elseif(KIND STREQUAL "shared")
  build_nbio(-DBUILD_SHARED_LIBS=ON)
  file(GLOB_RECURSE library ${prefix}/libnbio.so)
  # Only the API leaves the library: every defined dynamic symbol is nbio_.
  run(${NM} -D --defined-only --format=posix ${library})
  string(REGEX MATCHALL "[^\n]+" symbols "${run_output}")
  set(api "")
  foreach(symbol IN LISTS symbols)
    string(REGEX REPLACE " .*" "" name "${symbol}")
    if(name MATCHES "^nbio_")
      list(APPEND api ${name})
    elseif(NOT name MATCHES "^_(init|fini|edata|end|_bss_start)$")
      message(FATAL_ERROR "libnbio.so exports ${name}, which is no part of the API")
    endif()
  endforeach()
  # ... and every function nbio.h declares is exported.
  file(STRINGS ${NBIO_SOURCE}/file/nbio/nbio.h declarations REGEX "^[A-Za-z].*[ *]nbio_[a-z_]+\\(")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "nbio_[a-z_]+\\(" name "${declaration}")
    string(REGEX REPLACE "\\($" "" name "${name}")
    if(NOT name IN_LIST api)
      message(FATAL_ERROR "libnbio.so does not export ${name} (is it marked NBIO_API?); it exports: ${api}")
    endif()
  endforeach()
  build_with_find_package()
  build_c_only_with_find_package()
elseif(KIND STREQUAL "mingw")
  # A user's MinGW-w64 build, with the posix-thread compilers and none of
  # this project's toolchain flags: the package alone must make the C++
  # program start without its runtime's DLLs beside it.
  set(mingw -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=${MINGW_CC} -DCMAKE_CXX_COMPILER=${MINGW_CXX})
  run(${CMAKE_COMMAND} -S ${NBIO_SOURCE} -B ${WORK}/nbio -G ${GENERATOR} ${mingw} -DNBIO_WERROR=ON
      -DNBIO_BUILD_TESTS=OFF -DNBIO_BUILD_EXAMPLES=OFF -DNBIO_BUILD_BENCH=OFF -DNBIO_INSTALL=ON)
  run(${CMAKE_COMMAND} --build ${WORK}/nbio -j 4)
  run(${CMAKE_COMMAND} --install ${WORK}/nbio --prefix ${prefix})
  run(${CMAKE_COMMAND} -S ${here}/cxx_only -B ${WORK}/consumer -G ${GENERATOR} ${mingw}
      -Dnbio_DIR=${prefix}/lib/cmake/nbio)
  run(${CMAKE_COMMAND} --build ${WORK}/consumer -j 4)
  run(${OBJDUMP} -p ${WORK}/consumer/consumer_cpp.exe)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${run_output}")
  foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    string(FIND "${imports}" "${runtime}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "consumer_cpp.exe imports ${runtime}, which a user's machine lacks: ${imports}")
    endif()
  endforeach()
  if(PKG_CONFIG)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
    run(${PKG_CONFIG} --static --libs nbio)
    if(NOT run_output MATCHES "-static")
      message(FATAL_ERROR "pkg-config --static gives a MinGW user no -static: ${run_output}")
    endif()
  endif()
else()
  message(FATAL_ERROR "unknown KIND '${KIND}'")
endif()
