# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (the posix-thread compilers, which give
# std::thread and std::mutex). Tests and tools run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingwTriple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingwTriple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingwTriple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingwTriple}-windres)

# Libraries and headers come from the MinGW sysroot and the cached Windows builds of the libraries
# Debian does not ship for MinGW; programs (pkg-config, JUCE's package files) from the build machine.
set(SONVALE_MINGW_PREFIX "" CACHE PATH "Prefix holding the Windows builds of qrcodegen, libpng, libjpeg, libspeexdsp and GoogleTest")
set(CMAKE_FIND_ROOT_PATH /usr/${mingwTriple} ${SONVALE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The module and the programs carry the compiler's run-time libraries inside, so they need only the
# DLLs every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
