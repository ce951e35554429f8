# Cross-build for 32-bit Windows with MinGW-w64 (the posix-threads variant:
# the win32-threads compilers have no std::thread or std::mutex).
#
#   cmake -S . -B build-win32 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake
#
# The runtime is linked statically, so vorlanic.dll and the test programs
# import only system DLLs.  Wine runs the test programs when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VORLANIC_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VORLANIC_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORLANIC_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VORLANIC_MINGW_TRIPLET}-windres)
set(CMAKE_NM ${VORLANIC_MINGW_TRIPLET}-nm CACHE FILEPATH "nm of the cross toolchain")
set(CMAKE_OBJDUMP ${VORLANIC_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump of the cross toolchain")
set(CMAKE_DLLTOOL ${VORLANIC_MINGW_TRIPLET}-dlltool CACHE FILEPATH "dlltool of the cross toolchain")

set(CMAKE_FIND_ROOT_PATH /usr/${VORLANIC_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages built for this target (GoogleTest) live in a prefix of their own,
# named through CMAKE_PREFIX_PATH or GTest_DIR.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VORLANIC_WINE wine)
  if(VORLANIC_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLANIC_WINE})
  endif()
endif()
