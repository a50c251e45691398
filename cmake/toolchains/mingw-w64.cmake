# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work): scripts/build-windows.sh passes it as
# CMAKE_TOOLCHAIN_FILE, and scripts/setup.d/85-windows.sh builds the
# libraries with it.
#
# Libraries come from one prefix (include/, lib/, lib/cmake/, lib/pkgconfig/):
# $NB_WIN64_PREFIX when set (set-up, while it fills a new prefix), else
# .deps/win64 of this work tree. Test programs run through Wine
# (CMAKE_CROSSCOMPILING_EMULATOR), in the prefix scripts/wine-test.sh makes.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NB_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NB_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NB_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${NB_MINGW}-windres)
set(CMAKE_AR ${NB_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${NB_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(DEFINED ENV{NB_WIN64_PREFIX})
  set(NB_WIN64_PREFIX $ENV{NB_WIN64_PREFIX})
else()
  get_filename_component(NB_WIN64_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../../.deps/win64 ABSOLUTE)
endif()
set(CMAKE_FIND_ROOT_PATH ${NB_WIN64_PREFIX} /usr/${NB_MINGW})
set(CMAKE_PREFIX_PATH ${NB_WIN64_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: nothing but Windows' own DLLs is linked by name.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# pkg-config looks in the prefix alone, never at the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${NB_WIN64_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(NB_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NB_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NB_WINE})
endif()
