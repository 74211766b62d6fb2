# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix): the POSIX
# thread model, because the engine's threads, mutexes and condition variables are std:: ones and
# the win32 model of g++ 12 has none. Used by the "windows" preset; tests and tools run under
# CMAKE_CROSSCOMPILING_EMULATOR (wine) when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMAR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMAR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMAR_MINGW_PREFIX}-g++-posix)
set(CMAKE_ASM_COMPILER ${VELMAR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_RC_COMPILER ${VELMAR_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VELMAR_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELMAR_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VELMAR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything statically: a GUI on Windows starts the exe from wherever the user put it, where
# libwinpthread-1.dll and libgcc_s_seh-1.dll are not to be found. Only system DLLs stay.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(VELMAR_WINE NAMES wine wine64)
if(VELMAR_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMAR_WINE})
endif()

# g++ does not realign the Windows x64 stack (16 bytes) for 32-byte vector spills, yet emits
# aligned moves for them: a crash in any AVX2 build. The assembler turns every aligned vector
# move into its unaligned twin, which costs nothing on aligned data. LTO assembles at link time.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wa,-muse-unaligned-vector-move")
