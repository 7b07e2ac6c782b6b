# Install step of lumo.pc: the build's pkg-config file with its prefix= line
# set to the absolute, normalised prefix it is installed to (DESTDIR apart).
# The install rule sets lumo_pc_source (the file as built) and
# lumo_pc_destination (its folder below the prefix).
get_filename_component(lumo_pc_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(lumo_pc_prefix STREQUAL "/")
  set(lumo_pc_prefix "")  # so that ${prefix}/include is /include, not //include
endif()
file(READ "${lumo_pc_source}" lumo_pc)
string(REGEX REPLACE "^prefix=[^\n]*" "prefix=${lumo_pc_prefix}" lumo_pc "${lumo_pc}")
file(WRITE "${lumo_pc_source}.installed" "${lumo_pc}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${lumo_pc_destination}" TYPE FILE
     RENAME lumo.pc FILES "${lumo_pc_source}.installed")
