# Cross-compiling for 64-bit Windows with Debian's MinGW-w64. The posix
# thread model is the one whose libstdc++ has std::thread and std::mutex.
# Libraries are looked for only in MinGW's own sysroot and in the prefix that
# scripts/windows builds the dependencies into; host tools (Qt's moc, rcc,
# uic) come from QT_HOST_PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR /usr/bin/${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${triple}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${triple}-strip CACHE FILEPATH "")

# The dependencies' prefix: scripts/windows passes it in the environment,
# which try_compile projects inherit; the default is scripts/windows' own.
if(DEFINED ENV{MIRELUND_WINDOWS_PREFIX})
  set(MIRELUND_WINDOWS_PREFIX "$ENV{MIRELUND_WINDOWS_PREFIX}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(MIRELUND_WINDOWS_PREFIX "$ENV{XDG_CACHE_HOME}/mirelund-windows/prefix")
else()
  set(MIRELUND_WINDOWS_PREFIX "$ENV{HOME}/.cache/mirelund-windows/prefix")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${MIRELUND_WINDOWS_PREFIX})
set(CMAKE_PREFIX_PATH ${MIRELUND_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix's .pc files and never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${MIRELUND_WINDOWS_PREFIX}/lib/pkgconfig:${MIRELUND_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
