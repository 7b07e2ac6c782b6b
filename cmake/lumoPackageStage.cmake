# cpack runs this between staging the install tree and packing it.
# An archive is unpacked wherever its user likes, so its pkg-config files
# find the prefix from their own place (the ${pcfiledir} form of the build
# tree's), and its binaries keep their debug information in .debug files
# beside them. Each Debian package gets its documents in its own folder, the
# release notes as changelog.gz, the changelog Debian wants and a compressed
# man page.

# Writes SOURCE compressed to DESTINATION as gzip -9 does.
function(lumo_gzip source destination)
  file(ARCHIVE_CREATE OUTPUT "${destination}" PATHS "${source}" FORMAT raw
       COMPRESSION GZip COMPRESSION_LEVEL 9)
endfunction()

if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  set(lumo_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  foreach(pc IN LISTS CPACK_LUMO_PC_SOURCES)
    get_filename_component(name "${pc}" NAME)
    file(COPY_FILE "${pc}" "${lumo_root}/${CPACK_LUMO_PC_DESTINATION}/${name}")
  endforeach()
  # Every program and library: the files that start as ELF or PE files do.
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${lumo_root}/*")
  foreach(file IN LISTS files)
    file(READ "${file}" magic LIMIT 4 HEX)
    if(IS_SYMLINK "${file}" OR NOT magic MATCHES "^(7f454c46|4d5a)")
      continue()
    endif()
    get_filename_component(dir "${file}" DIRECTORY)
    get_filename_component(binary "${file}" NAME)
    # The link names the .debug file; a debugger looks beside the binary.
    foreach(step "--only-keep-debug;${binary};${binary}.debug" "--strip-debug;${binary}"
                 "--add-gnu-debuglink=${binary}.debug;${binary}")
      execute_process(COMMAND "${CPACK_LUMO_OBJCOPY}" ${step} WORKING_DIRECTORY "${dir}"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objcopy ${step} failed in ${dir}: ${rc}")
      endif()
    endforeach()
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "DEB")
  string(TIMESTAMP lumo_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH if set
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${component}" upper)
    set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
    set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
    set(docs "${root}/share/doc/${package}")
    file(RENAME "${root}/${CPACK_LUMO_DOCDIR}" "${docs}")
    lumo_gzip("${docs}/NEWS" "${docs}/changelog.gz")
    file(REMOVE "${docs}/NEWS")
    set(changelog "${CPACK_TOPLEVEL_DIRECTORY}/changelog.Debian")
    file(WRITE "${changelog}"
         "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
         "  * lumo ${CPACK_PACKAGE_VERSION}, packed by cpack from the project's install rules.\n\n"
         " -- ${CPACK_PACKAGE_CONTACT}  ${lumo_date}\n")
    lumo_gzip("${changelog}" "${docs}/changelog.Debian.gz")
    file(GLOB pages "${root}/share/man/man*/*.[1-9]")
    foreach(page IN LISTS pages)
      lumo_gzip("${page}" "${page}.gz")
      file(REMOVE "${page}")
    endforeach()
  endforeach()
endif()
