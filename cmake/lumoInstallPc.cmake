# Install step of the pkg-config files: each as built, with its prefix= line
# set to the absolute, normalised prefix it is installed to (DESTDIR apart).
# The install rule sets lumo_pc_sources (the files as built) and
# lumo_pc_destination (their folder below the prefix).
get_filename_component(lumo_pc_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(lumo_pc_prefix STREQUAL "/")
  set(lumo_pc_prefix "")  # so that ${prefix}/include is /include, not //include
endif()
foreach(lumo_pc_source IN LISTS lumo_pc_sources)
  get_filename_component(lumo_pc_name "${lumo_pc_source}" NAME)
  file(READ "${lumo_pc_source}" lumo_pc)
  string(REGEX REPLACE "^prefix=[^\n]*" "prefix=${lumo_pc_prefix}" lumo_pc "${lumo_pc}")
  file(WRITE "${lumo_pc_source}.installed" "${lumo_pc}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${lumo_pc_destination}" TYPE FILE
       RENAME "${lumo_pc_name}" FILES "${lumo_pc_source}.installed")
endforeach()
