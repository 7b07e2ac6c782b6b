# The plug-in built for ThreadSanitizer, lumo_tsan: liblumo-tsan.so.1 of the
# build tree, for components whose tests run under ThreadSanitizer (it sees
# the plug-in's locks only in a plug-in built with it). The core is compiled
# again with -fsanitize=thread and linked without the sanitizer runtime:
# that is the program's, whichever compiler built it (GCC's libtsan or
# clang's own), and a program without one cannot load this library. It lies
# outside the loader's folders under a name of its own (SONAME
# liblumo-tsan.so.1): hosts load it by path.
get_target_property(lumo_core_sources lumo_core SOURCES)
add_library(lumo_core_tsan OBJECT ${lumo_core_sources})
target_include_directories(lumo_core_tsan PUBLIC $<TARGET_PROPERTY:lumo_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(lumo_core_tsan PUBLIC $<TARGET_PROPERTY:lumo_core,INTERFACE_COMPILE_DEFINITIONS>)
target_compile_options(lumo_core_tsan PRIVATE $<TARGET_PROPERTY:lumo_core,COMPILE_OPTIONS>)
# GCC says it does not instrument atomic_thread_fence; the engine's fences
# sit beside atomics that it does.
target_compile_options(lumo_core_tsan PUBLIC -fsanitize=thread
                       $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)

add_library(lumo_tsan SHARED plugin/exports.cc)
target_link_libraries(lumo_tsan PRIVATE lumo_core_tsan)
lumo_set_warnings(lumo_tsan)
lumo_plugin_exports(lumo_tsan)
set_target_properties(lumo_tsan PROPERTIES OUTPUT_NAME lumo-tsan SUFFIX ".so.1")
