# Installs the build tree BUILD_DIR into a fresh PREFIX and checks the layout:
# the plug-in with its links, the headers (in include/lumo/, the helpers in
# include/lumo/client/, no include/lumo/lumo/), the package files, the man
# page and the copyright notice are there, the static core is not. Removes
# the consumer's build folder CONSUMER, so it starts afresh. No file is
# installed twice (the install manifest names each once).
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${PREFIX}" "${CONSUMER}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(file include/lumo/lumo_plugin.h include/lumo/ilumo_service.h include/lumo/host_contract.h
             include/lumo/lumo_client.h include/lumo/client/plugin.h share/doc/lumo/copyright
             ${LIBDIR}/liblumo.so ${LIBDIR}/liblumo.so.1 ${LIBDIR}/cmake/lumo/lumoConfig.cmake
             ${LIBDIR}/cmake/lumo/lumoConfigVersion.cmake ${LIBDIR}/pkgconfig/lumo.pc
             ${LIBDIR}/pkgconfig/lumo-headers.pc share/man/man1/lumo-host.1)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(EXISTS "${PREFIX}/include/lumo/lumo")
  message(FATAL_ERROR "the headers were installed in include/lumo/lumo/")
endif()
file(STRINGS "${BUILD_DIR}/install_manifest.txt" installed)
set(seen "")
set(again "")
foreach(file IN LISTS installed)
  if(file IN_LIST seen)
    list(APPEND again "${file}")
  endif()
  list(APPEND seen "${file}")
endforeach()
if(again)
  message(FATAL_ERROR "installed more than once: ${again}")
endif()
file(GLOB_RECURSE core RELATIVE "${PREFIX}" "${PREFIX}/*lumo_core*")
if(core)
  message(FATAL_ERROR "the internal core was installed: ${core}")
endif()
