# kv_add_plugin(<name> SOURCES <files or objects> MAP <version script>
#               [LIBS <libraries>] [KEEP_LOADED])
# The one link rule of a library the kernel loads by name (filters,
# companions, codecs):
#  - it exports exactly the entry points its version script lists;
#  - every symbol is resolved at link time (--no-undefined), except where
#    clang's sanitizers are on: their runtimes live in the executable and
#    clang does not link them into shared libraries, so there the library
#    leaves the sanitizer's symbols to whoever loads it;
#  - KEEP_LOADED: cairo, glib, poppler and librsvg keep process-wide state
#    that refers to code in the library, so it stays mapped once loaded
#    (-z nodelete): no pointer into it is left dangling, and leak reports
#    can still name their stacks at exit;
#  - it lands in the kernel's module folder (KV_PLUGIN_OUTPUT_DIR here,
#    <libdir>/KV_MODULE_DIR_NAME installed), where the kernel looks for it.
# Every such library is listed in the global property KV_PLUGINS (for the
# install rules) and built by the target kv_plugins (for the tool).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(KV_PLUGIN_RESOLVE_ALL OFF)
else()
  set(KV_PLUGIN_RESOLVE_ALL ON)
endif()

add_custom_target(kv_plugins)

function(kv_add_plugin name)
  cmake_parse_arguments(P "KEEP_LOADED" "MAP" "SOURCES;LIBS" ${ARGN})
  if(NOT P_SOURCES OR NOT P_MAP)
    message(FATAL_ERROR "kv_add_plugin(${name}): SOURCES and MAP are required")
  endif()
  add_library(${name} SHARED ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${P_LIBS} KvKrnx)
  target_link_options(${name} PRIVATE "LINKER:--version-script=${P_MAP}")
  if(KV_PLUGIN_RESOLVE_ALL)
    target_link_options(${name} PRIVATE "LINKER:--no-undefined")
  endif()
  if(P_KEEP_LOADED)
    target_link_options(${name} PRIVATE "LINKER:-z,nodelete")
  endif()
  # In the kernel's module folder, built and installed; loaded into a process
  # that holds the kernel already, so no run path is needed.
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name} LINK_DEPENDS ${P_MAP}
    LIBRARY_OUTPUT_DIRECTORY ${KV_PLUGIN_OUTPUT_DIR} INSTALL_RPATH "")
  set_property(GLOBAL APPEND PROPERTY KV_PLUGINS ${name})
  add_dependencies(kv_plugins ${name})
endfunction()
