# Cross-builds for 64-bit Windows with Debian's MinGW-w64 compilers (the
# posix-thread variant, whose libstdc++ has std::thread and std::mutex), and
# runs what it builds under Wine:
#   cmake -S . -B build-windows --toolchain cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(nbio_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${nbio_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${nbio_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${nbio_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${nbio_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so each .exe carries its C++ runtime and winpthreads and runs with
# no DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# The Wine prefix lives in the build folder, so a build never reads or
# changes ~/.wine and removing the folder removes it.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
