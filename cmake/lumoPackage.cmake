# Release packages, made by cpack from the install rules: from a Linux build a
# Debian package and a .tar.gz of the same tree, from the Windows (MinGW-w64)
# build a .zip. The workflow presets "packages" and "windows-packages"
# configure, build and pack.
set(LUMO_PACKAGE_CONTACT "lumo maintainers <maintainers@users.noreply.c-seed-4267f405.example>"
    CACHE STRING "Maintainer named in the packages")

# No licence has been chosen: the copyright file says all rights reserved.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  # What a Windows host team reads first, and the exports for an import library.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/packaging/windows-README.txt.in
                 ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/plugin/lumo.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(CPACK_PACKAGE_NAME lumo)
set(CPACK_PACKAGE_VENDOR "lumo maintainers")
set(CPACK_PACKAGE_CONTACT "${LUMO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "in-memory store of keyed market-data records, loaded as a plug-in")
set(CPACK_PACKAGE_DESCRIPTION [[
lumo gives the components of a host process named tables of keyed
market-data records: fixed hash nodes with sorted indexes, records copied in
and never removed, found by key or by insertion index and updated in place
under per-node reader/writer locks. A host loads the plug-in by path and
reaches its table service, injection and management components through four
exported functions.

This package holds the plug-in, its interface headers with the C++17 helpers
of lumo_client.h, a CMake package (find_package(lumo)), a pkg-config file,
and lumo-host, the reference host, which loads the plug-in and runs a
market-data feed against it.]])
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)
# Between staging and packing: the archives' pkg-config file and the Debian
# changelog (lumoPackageStage.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/lumoPackageStage.cmake)
set(CPACK_LUMO_PC_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/lumo.pc)
set(CPACK_LUMO_PC_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(CPACK_LUMO_DOCDIR ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The packaging's own revision of the project's version.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  # Depends: the C and C++ runtimes, with the versions dpkg-shlibdeps (of
  # dpkg-dev) finds the binaries need; without it, any version.
  find_program(LUMO_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(LUMO_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
  # liblumo.so lies in a directory of the dynamic loader, whose cache libc's
  # ldconfig trigger refreshes.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/packaging/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
