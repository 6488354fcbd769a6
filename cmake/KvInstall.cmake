# Install rules, after the conventions of Linux libraries: the kernel as
# libKvKrnx.so.1 (with its development link libKvKrnx.so), every filter,
# companion and codec in the kernel's module folder <libdir>/kvkrnx-1/ (the
# kernel finds them there without any environment variable), the tool and
# its manual page, the
# public headers (not the test hooks), a pkg-config file and a CMake
# package, so another host program can find_package(KvKrnx) and load filters.
include(CMakePackageConfigHelpers)

set(kv_install_libdir ${CMAKE_INSTALL_LIBDIR})
set(kv_install_includedir ${CMAKE_INSTALL_INCLUDEDIR}/kvkrnx)

install(TARGETS KvKrnx EXPORT KvKrnxTargets
  LIBRARY DESTINATION ${kv_install_libdir}
  INCLUDES DESTINATION ${kv_install_includedir})
get_property(kv_plugins GLOBAL PROPERTY KV_PLUGINS)
install(TARGETS ${kv_plugins} LIBRARY DESTINATION ${kv_install_libdir}/${KV_MODULE_DIR_NAME})
# The warm renderer beside the PostScript/PDF companion that starts it, and
# the PDF-to-SVG child beside the PDF codec, the SVG drawing child beside the
# SVG codec.
if(TARGET kvpdf-renderer)
  install(TARGETS kvpdf-renderer RUNTIME DESTINATION ${kv_install_libdir}/${KV_MODULE_DIR_NAME})
endif()
if(TARGET kvpdf-svg)
  install(TARGETS kvpdf-svg RUNTIME DESTINATION ${kv_install_libdir}/${KV_MODULE_DIR_NAME})
endif()
if(TARGET kvsvg-draw)
  install(TARGETS kvsvg-draw RUNTIME DESTINATION ${kv_install_libdir}/${KV_MODULE_DIR_NAME})
endif()
# The renderer service beside the renderer it keeps warm, and its systemd
# user units (the service's ExecStart is its installed path, known only at
# install time).
if(TARGET kvpdf-service)
  install(TARGETS kvpdf-service RUNTIME DESTINATION ${kv_install_libdir}/${KV_MODULE_DIR_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/src/renderer/systemd/kvkrnx-renderer.socket DESTINATION lib/systemd/user)
  install(CODE "
    set(KV_SERVICE_PATH \"\${CMAKE_INSTALL_PREFIX}/${kv_install_libdir}/${KV_MODULE_DIR_NAME}/kvpdf-service\")
    cmake_path(NORMAL_PATH KV_SERVICE_PATH)
    configure_file(\"${PROJECT_SOURCE_DIR}/src/renderer/systemd/kvkrnx-renderer.service.in\"
                   \"${PROJECT_BINARY_DIR}/install/kvkrnx-renderer.service\" @ONLY)
    file(INSTALL \"${PROJECT_BINARY_DIR}/install/kvkrnx-renderer.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  ")
endif()
if(TARGET epsx)
  install(TARGETS epsx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${EPSX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/kvhost.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${kv_install_includedir}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT KvKrnxTargets NAMESPACE KvKrnx:: DESTINATION ${kv_install_libdir}/cmake/KvKrnx)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KvKrnxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KvKrnxConfig.cmake
  INSTALL_DESTINATION ${kv_install_libdir}/cmake/KvKrnx)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KvKrnxConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KvKrnxConfig.cmake ${PROJECT_BINARY_DIR}/KvKrnxConfigVersion.cmake
  DESTINATION ${kv_install_libdir}/cmake/KvKrnx)

# The pkg-config file names the prefix the files are installed under (the
# one `cmake --install --prefix` gives, known only then), as a plain path.
install(CODE "
  set(KV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  cmake_path(NORMAL_PATH KV_PC_PREFIX)
  string(REGEX REPLACE \"(.)/$\" \"\\\\1\" KV_PC_PREFIX \"\${KV_PC_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/kvkrnx.pc.in\" \"${PROJECT_BINARY_DIR}/install/kvkrnx.pc\" @ONLY)
  file(INSTALL \"${PROJECT_BINARY_DIR}/install/kvkrnx.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${kv_install_libdir}/pkgconfig\")
")

# The installed programs and libraries as built use their installed run
# path, where the build tree has the installed layout (<libdir> is lib).
# Otherwise CMake edits the run path at install and pads the build tree's
# with an empty entry, which makes the loader look for libraries in the
# working directory.
if(kv_install_libdir STREQUAL "lib")
  foreach(kv_target KvKrnx ${kv_plugins} kvpdf-renderer kvpdf-svg kvsvg-draw kvpdf-service epsx)
    if(TARGET ${kv_target})
      set_target_properties(${kv_target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
    endif()
  endforeach()
endif()
