# Release packages, made by cpack from the install rules: from a Linux build
# the Debian packages liblumo1, liblumo-dev, lumo-host and, with
# LUMO_TSAN_PLUGIN, liblumo1-tsan, each with its -dbgsym, and a .tar.gz of
# the whole tree; from the Windows (MinGW-w64) build a .zip. The workflow
# presets "packages" and "windows-packages" configure, build and pack;
# cmake/README.md describes the packages.
set(LUMO_PACKAGE_CONTACT "lumo maintainers <lumo@tavex.kelpora.com>"
    CACHE STRING "Maintainer named in the packages")

# Documents, once in the tree: the copyright notice (no licence has been
# chosen: all rights reserved) and the release notes; README for those who
# build against lumo, lumo-host's own README beside the program. Each Debian
# package gets its own copy of the first two (lumoPackageStage.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/cmake/packaging/copyright ${PROJECT_SOURCE_DIR}/NEWS
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/tools/lumo-host/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME lumo-host.md COMPONENT host)
if(WIN32)
  # What a Windows host team reads first, and the exports for an import library.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/packaging/windows-README.txt.in
                 ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION . COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/plugin/lumo.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  # The DLL and lumo-host.exe link winpthreads, the MinGW-w64 runtime and
  # GCC's runtime libraries: their notices, as the toolchain's packages state
  # them, go beside lumo's own.
  set(LUMO_MINGW_NOTICES "/usr/share/doc/mingw-w64-common/copyright;/usr/share/doc/gcc-mingw-w64-base/copyright"
      CACHE STRING "Copyright files of the MinGW-w64 runtime and of GCC's runtime libraries, in that order")
  list(GET LUMO_MINGW_NOTICES 0 lumo_mingw_notice)
  list(GET LUMO_MINGW_NOTICES 1 lumo_gcc_notice)
  foreach(notice IN ITEMS ${lumo_mingw_notice} ${lumo_gcc_notice})
    if(NOT EXISTS ${notice})
      message(FATAL_ERROR "${notice} is missing: set LUMO_MINGW_NOTICES to the copyright files "
                          "of the MinGW-w64 runtime and of GCC's runtime libraries")
    endif()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/packaging/windows-NOTICES.txt
          DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME NOTICES.txt COMPONENT runtime)
  install(FILES ${lumo_mingw_notice} DESTINATION ${CMAKE_INSTALL_DOCDIR}/third-party
          RENAME mingw-w64.txt COMPONENT runtime)
  install(FILES ${lumo_gcc_notice} DESTINATION ${CMAKE_INSTALL_DOCDIR}/third-party
          RENAME gcc-runtime.txt COMPONENT runtime)
endif()

set(CPACK_PACKAGE_NAME lumo)
set(CPACK_PACKAGE_VENDOR "lumo maintainers")
set(CPACK_PACKAGE_CONTACT "${LUMO_PACKAGE_CONTACT}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: the Debian generator would put it
# above every package's own first line.
set(lumo_summary "in-memory store of keyed market-data records, loaded as a plug-in")
set(lumo_description [[
lumo gives the components of a host process named tables of keyed
market-data records: fixed hash nodes with sorted indexes, records copied in
and never removed, found by key or by insertion index and updated in place
under per-node reader/writer locks. A host loads the plug-in by path and
reaches its table service, injection and management components through four
exported functions.

lumo is not free software: copyright the lumo maintainers, all rights
reserved. No licence has been chosen, so none is granted to copy, modify or
pass it on (see the package's copyright file).]])
set(CPACK_PACKAGE_DESCRIPTION "${lumo_description}")
set(CPACK_VERBATIM_VARIABLES ON)
# Not stripped while staging: the Debian generator splits the debug
# information into the -dbgsym packages, and lumoPackageStage.cmake into
# .debug files beside the archives' binaries.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/lumoPackageStage.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/lumoPackageDebs.cmake)
set(CPACK_LUMO_COPYRIGHT ${PROJECT_SOURCE_DIR}/cmake/packaging/copyright)
set(CPACK_LUMO_NEWS ${PROJECT_SOURCE_DIR}/NEWS)
set(CPACK_LUMO_PC_SOURCES ${lumo_pc_files})
set(CPACK_LUMO_PC_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(CPACK_LUMO_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_LUMO_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_COMPONENTS_ALL runtime dev host)
if(TARGET lumo_tsan)
  list(APPEND CPACK_COMPONENTS_ALL tsan)
endif()
# Folders made while staging, whatever the umask of whoever packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  # One Debian package a component; the tarball holds them all.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # All of them built from one source, as Debian groups them.
  set(CPACK_DEBIAN_PACKAGE_SOURCE lumo)
  # The packaging's own revision of the project's version.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(lumo_deb_version ${PROJECT_VERSION}-1)
  set(lumo_runtime liblumo${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  # Depends: the C and C++ runtimes, with the versions dpkg-shlibdeps (of
  # dpkg-dev) finds the binaries need; without it, any version.
  find_program(LUMO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(LUMO_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${lumo_runtime})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "${lumo_summary}\n${lumo_description}\n\nThis package holds the plug-in library.")
  # shlibs: a package built against liblumo.so.1 depends on this version or
  # later; symbols lists the four exports. libc's ldconfig trigger refreshes
  # the loader's cache.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the runtime package holds a library
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/packaging/symbols.in
                 ${CMAKE_CURRENT_BINARY_DIR}/debian/symbols @ONLY)
  # CPack writes postinst and postrm scripts calling ldconfig unless the
  # control files name scripts of their own. The trigger does that work, and
  # a postrm would leave the removed package in dpkg's "rc" state; the
  # "postinst" and "postrm" named here do not exist, so none is shipped.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/cmake/packaging/triggers ${CMAKE_CURRENT_BINARY_DIR}/debian/symbols
      ${CMAKE_CURRENT_BINARY_DIR}/debian/none/postinst ${CMAKE_CURRENT_BINARY_DIR}/debian/none/postrm)

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblumo-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${lumo_runtime} (= ${lumo_deb_version})")
  set(CPACK_DEBIAN_DEV_PACKAGE_MULTIARCH same)
  set(CPACK_DEBIAN_DEV_DESCRIPTION "lumo plug-in: development files\n${lumo_description}\n
This package holds the interface headers with the C++17 helpers of
lumo_client.h, the link liblumo.so, a CMake package (find_package(lumo))
and the pkg-config files lumo-headers and lumo.")

  set(CPACK_DEBIAN_HOST_PACKAGE_NAME lumo-host)
  set(CPACK_DEBIAN_HOST_PACKAGE_SECTION misc)
  # lumo-host loads the library by path rather than linking it.
  set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "${lumo_runtime} (= ${lumo_deb_version})")
  set(CPACK_DEBIAN_HOST_DESCRIPTION "reference host of the lumo plug-in\n${lumo_description}\n
This package holds lumo-host, which loads the plug-in, plays its host and
runs a market-data feed against it.")

  set(CPACK_DEBIAN_TSAN_PACKAGE_NAME ${lumo_runtime}-tsan)
  set(CPACK_DEBIAN_TSAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_TSAN_DESCRIPTION "lumo plug-in built for ThreadSanitizer\n${lumo_description}\n
This package holds the plug-in built with -fsanitize=thread,
lumo/liblumo-tsan.so.1 in the library folder, for components whose tests run
under ThreadSanitizer, which sees the plug-in's locks only in this build. It
takes the sanitizer runtime from the program that loads it, GCC's or
clang's.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
