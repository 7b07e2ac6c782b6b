# Asks PKG_CONFIG about the pkg-config files installed in PREFIX: the flags
# and the paths of the plug-in and of its ThreadSanitizer build must be the
# prefix's own paths, as written, without ../ or doubled slashes. lumo-headers, for a host that loads the plug-in by
# path, gives no -llumo; lumo, for a program that links, does.
set(include "-I${PREFIX}/${INCLUDEDIR} -I${PREFIX}/${INCLUDEDIR}/lumo")
set(want_lumo-headers "${include} -ldl")
set(want_lumo "${include} -L${PREFIX}/${LIBDIR} -llumo -ldl")
set(want_plugin "${PREFIX}/${LIBDIR}/liblumo.so.1")
set(want_tsan_plugin "${PREFIX}/${LIBDIR}/lumo/liblumo-tsan.so.1")
foreach(module IN ITEMS lumo-headers lumo)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs ${module}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  execute_process(COMMAND ${PKG_CONFIG} --variable=plugin ${module}
                  OUTPUT_VARIABLE plugin OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc2)
  execute_process(COMMAND ${PKG_CONFIG} --variable=tsan_plugin ${module}
                  OUTPUT_VARIABLE tsan_plugin OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc3)
  if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0)
    message(FATAL_ERROR "pkg-config ${module} failed: ${rc} ${rc2} ${rc3}")
  endif()
  if(NOT flags STREQUAL want_${module} OR NOT plugin STREQUAL want_plugin OR
     NOT tsan_plugin STREQUAL want_tsan_plugin)
    message(FATAL_ERROR "pkg-config ${module} answered\n  ${flags}\n  ${plugin}\n  ${tsan_plugin}\n"
                        "not\n  ${want_${module}}\n  ${want_plugin}\n  ${want_tsan_plugin}")
  endif()
  message(STATUS "pkg-config ${module}: ${flags}; plugin ${plugin}; tsan_plugin ${tsan_plugin}")
endforeach()
