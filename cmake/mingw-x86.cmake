# Cross-build for Windows (x86) with the mingw-w64 compilers (posix thread
# model), everything linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PURGIX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${PURGIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PURGIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${PURGIX_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PURGIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Floating point in SSE2 registers, as on x64: the x87 unit's extended
# precision rounds twice, and its loads quieten signalling NaNs, which the
# emulated processor must carry bit for bit.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
# The 32-bit Windows heap hands out blocks aligned to 8 bytes, while the
# compiler takes a plain new-expression to give 16: an object of a type
# aligned to 16 (the processor context, for its 16-byte registers) came out
# misaligned, and an aligned SSE access to it faulted. Types aligned to more
# than 8 are allocated by the aligned form of new.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -faligned-new=8")
