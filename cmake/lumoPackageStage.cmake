# cpack runs this between staging the install tree and packing it. An archive
# is unpacked wherever its user likes, so its pkg-config file finds the prefix
# from its own place (the ${pcfiledir} form of the build tree's lumo.pc); the
# Debian package gets the changelog Debian wants beside the copyright file.
set(lumo_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  file(COPY_FILE "${CPACK_LUMO_PC_SOURCE}" "${lumo_root}/${CPACK_LUMO_PC_DESTINATION}/lumo.pc")
elseif(CPACK_GENERATOR STREQUAL "DEB")
  string(TIMESTAMP lumo_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH if set
  set(lumo_changelog "${CPACK_TOPLEVEL_DIRECTORY}/changelog.Debian")
  file(WRITE "${lumo_changelog}"
       "lumo (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
       "  * lumo ${CPACK_PACKAGE_VERSION}, packed by cpack from the project's install rules.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${lumo_date}\n")
  file(ARCHIVE_CREATE OUTPUT "${lumo_root}/${CPACK_LUMO_DOCDIR}/changelog.Debian.gz"
       PATHS "${lumo_changelog}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
endif()
