# Asks PKG_CONFIG about the lumo.pc installed in PREFIX: the flags and the
# plug-in's path must be the prefix's own paths, as written, without ../ or
# doubled slashes.
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs lumo
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
execute_process(COMMAND ${PKG_CONFIG} --variable=plugin lumo
                OUTPUT_VARIABLE plugin OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc2)
if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "pkg-config failed: ${rc} ${rc2}")
endif()
set(want_flags "-I${PREFIX}/${INCLUDEDIR}/lumo -L${PREFIX}/${LIBDIR} -llumo")
set(want_plugin "${PREFIX}/${LIBDIR}/liblumo.so")
if(NOT flags STREQUAL want_flags OR NOT plugin STREQUAL want_plugin)
  message(FATAL_ERROR "pkg-config answered\n  ${flags}\n  ${plugin}\nnot\n  ${want_flags}\n  ${want_plugin}")
endif()
message(STATUS "pkg-config: ${flags}; plugin ${plugin}")
