# cpack runs this after packing. Every .deb and .ddeb is unpacked and built
# again with dpkg-deb, as Debian's own are: the Debian generator gives its
# archive members the mode of the packer's umask, and dpkg-deb neither that
# nor a time later than SOURCE_DATE_EPOCH. The tree's permissions are made
# the same whatever the umask: folders and what its owner may run 755, the
# rest 644. The generator's -dbgsym packages list their files in md5sums by
# absolute build paths and have no documents: each gets md5sums relative to
# its root, as dpkg wants, and its doc folder a link to that of the package
# it belongs to, as Debian's own are (and the debug files not executable).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "[.]d?deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(deb MATCHES "/([^/_]+)-dbgsym_[^/]*[.]ddeb$")
    set(owner "${CMAKE_MATCH_1}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    set(sums "")
    foreach(file IN LISTS files)
      file(CHMOD "${tree}/${file}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(MD5 "${tree}/${file}" sum)
      string(APPEND sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${owner}-dbgsym" SYMBOLIC)
  endif()
  execute_process(COMMAND find "${tree}" ( -type d -o -type f -perm -u+x ) -exec chmod 755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${tree}" -type f ! -perm -u+x -exec chmod 644 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
