# lumo_windows_image(TARGET DESCRIPTION): what Windows reads of a lumo DLL or
# program besides its code. The PE header names the oldest Windows it runs
# on as its OS and subsystem version, 6.2 (Windows 8, the first with
# WaitOnAddress), and the project's version as its image version; the
# version resource (lumo.rc.in) names the file, DESCRIPTION and the version.
enable_language(RC)
function(lumo_windows_image target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(lumo_rc_type VFT_APP)
  else()
    set(lumo_rc_type VFT_DLL)
  endif()
  set(lumo_rc_target ${target})
  set(lumo_rc_description "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lumo.rc.in ${rc}.in @ONLY)
  file(GENERATE OUTPUT ${rc} INPUT ${rc}.in)
  target_sources(${target} PRIVATE ${rc})
  target_link_options(${target} PRIVATE
    "LINKER:--major-os-version,6,--minor-os-version,2"
    "LINKER:--major-subsystem-version,6,--minor-subsystem-version,2")
  # CMake puts an image version of its own (VERSION's, 0.0 without it) after
  # the link options, and VERSION renames a program: this comes after it,
  # with the libraries.
  target_link_libraries(${target} PRIVATE
    "-Wl,--major-image-version,${PROJECT_VERSION_MAJOR},--minor-image-version,${PROJECT_VERSION_MINOR}")
endfunction()
