# Cross build for 64-bit Windows with Debian's MinGW-w64 compiler (package
# g++-mingw-w64-x86-64-posix). Programs built here run under wine64, so ctest
# works unchanged; wine keeps its prefix inside the build directory.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMO_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model gives std::thread, which the tests need. The C
# compiler is for GoogleTest's project(), which enables C as well.
find_program(CMAKE_CXX_COMPILER NAMES ${LUMO_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${LUMO_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${LUMO_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${LUMO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread linked in, so that the DLL and the test
# programs need nothing but Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# wine64 is /usr/lib/wine/wine64 on Debian 12, which does not put it on PATH.
find_program(LUMO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CACHE)
if(LUMO_WINE)
  # The emulator is one program, so that it passes through -D and list
  # expansions whole: wine with its prefix in this build tree, quiet unless
  # WINEDEBUG says otherwise, and no mono or gecko prompts when it creates
  # the prefix.
  set(LUMO_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
  file(WRITE ${LUMO_WINE_RUN} "#!/bin/sh\n"
       "WINEPREFIX='${CMAKE_BINARY_DIR}/wine' WINEDEBUG=\"\${WINEDEBUG:--all}\" \\\n"
       "WINEDLLOVERRIDES='mscoree,mshtml=' exec '${LUMO_WINE}' \"$@\"\n")
  file(CHMOD ${LUMO_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_WINE_RUN})
endif()
