# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, posix threads variant
# (C++ threads and the audio engine's threads need it).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEMRA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEMRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEMRA_MINGW_TRIPLET}-g++-posix)

# Libraries and headers of the target come from the mingw-w64 tree only; programs (Python,
# the JDK for its jni.h) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VEMRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's run time (libgcc, libstdc++, winpthread) goes into each binary, so a
# program or the DLL needs nothing beside it but the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
