# cpack runs this between staging the install tree and packing it.
# Every program and library loses its .comment section (the compiler's name
# and version, which a distribution's strip drops too). An archive is
# unpacked wherever its user likes, so its pkg-config files find the prefix
# from their own place (the ${pcfiledir} form of the build tree's), and its
# binaries keep their debug information in .debug files beside them. Each
# Debian package gets its documents in its own folder: the copyright notice,
# the release notes as changelog.gz, the changelog Debian wants (dated from
# SOURCE_DATE_EPOCH when set) and a compressed man page. Files made here get
# their permissions stated, not the umask's.

# Writes SOURCE compressed to DESTINATION as gzip -9 does.
function(lumo_gzip source destination)
  file(ARCHIVE_CREATE OUTPUT "${destination}" PATHS "${source}" FORMAT raw
       COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(CHMOD "${destination}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# Runs objcopy with the arguments given in DIR.
function(lumo_objcopy dir)
  execute_process(COMMAND "${CPACK_LUMO_OBJCOPY}" ${ARGN} WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy ${ARGN} failed in ${dir}: ${rc}")
  endif()
endfunction()

# Every program and library staged: the files that start as ELF or PE files do.
file(GLOB_RECURSE files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(binaries "")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic MATCHES "^(7f454c46|4d5a)")
    list(APPEND binaries "${file}")
    get_filename_component(dir "${file}" DIRECTORY)
    get_filename_component(binary "${file}" NAME)
    lumo_objcopy("${dir}" --remove-section=.comment "${binary}")
  endif()
endforeach()

if(CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  set(lumo_root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  foreach(pc IN LISTS CPACK_LUMO_PC_SOURCES)
    get_filename_component(name "${pc}" NAME)
    set(staged "${lumo_root}/${CPACK_LUMO_PC_DESTINATION}/${name}")
    file(COPY_FILE "${pc}" "${staged}")
    file(CHMOD "${staged}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  foreach(file IN LISTS binaries)
    get_filename_component(dir "${file}" DIRECTORY)
    get_filename_component(binary "${file}" NAME)
    # The link names the .debug file; a debugger looks beside the binary.
    lumo_objcopy("${dir}" --only-keep-debug "${binary}" "${binary}.debug")
    lumo_objcopy("${dir}" --strip-debug "${binary}")
    lumo_objcopy("${dir}" "--add-gnu-debuglink=${binary}.debug" "${binary}")
    file(CHMOD "${file}.debug" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "DEB")
  string(TIMESTAMP lumo_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH if set
  set(changelog "${CPACK_TOPLEVEL_DIRECTORY}/changelog.Debian")
  file(WRITE "${changelog}"
       "${CPACK_DEBIAN_PACKAGE_SOURCE} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
       "  * lumo ${CPACK_PACKAGE_VERSION}: the release notes are changelog.gz.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${lumo_date}\n")
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER "${component}" upper)
    set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
    set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
    set(docs "${root}/share/doc/${package}")
    if(EXISTS "${root}/${CPACK_LUMO_DOCDIR}")
      file(RENAME "${root}/${CPACK_LUMO_DOCDIR}" "${docs}")
    endif()
    file(MAKE_DIRECTORY "${docs}")
    file(REMOVE "${docs}/NEWS")
    file(COPY "${CPACK_LUMO_COPYRIGHT}" DESTINATION "${docs}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    lumo_gzip("${CPACK_LUMO_NEWS}" "${docs}/changelog.gz")
    lumo_gzip("${changelog}" "${docs}/changelog.Debian.gz")
    file(GLOB pages "${root}/share/man/man*/*.[1-9]")
    foreach(page IN LISTS pages)
      lumo_gzip("${page}" "${page}.gz")
      file(REMOVE "${page}")
    endforeach()
    # The folders made above, and those of a component with no documents.
    file(GLOB_RECURSE folders LIST_DIRECTORIES true "${root}/share/*")
    foreach(folder IN ITEMS "${root}/share" ${folders})
      if(IS_DIRECTORY "${folder}")
        file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  endforeach()
endif()
