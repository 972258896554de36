# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix-threads
# compiler, whose C++ library has std::thread and std::mutex).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_orvane_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_orvane_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_orvane_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_orvane_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_orvane_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test executables run under Wine.
find_program(ORVANE_WINE NAMES wine wine64)
if(ORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE})
endif()
