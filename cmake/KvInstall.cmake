# Install rules: the kernel, every filter, companion and codec next to it in
# one library directory (the kernel finds them there without any environment
# variable), the tool, the public headers, a pkg-config file and a CMake
# package, so another host program can find_package(KvKrnx) and load filters.
include(CMakePackageConfigHelpers)

set(kv_install_libdir ${CMAKE_INSTALL_LIBDIR})
set(kv_install_includedir ${CMAKE_INSTALL_INCLUDEDIR}/kvkrnx)

install(TARGETS KvKrnx EXPORT KvKrnxTargets
  LIBRARY DESTINATION ${kv_install_libdir}
  INCLUDES DESTINATION ${kv_install_includedir})
foreach(plugin KfEpsx KvPdfx KfTifx KfWmfx KcPdfx KcSvgx)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${kv_install_libdir})
  endif()
endforeach()
if(TARGET epsx)
  install(TARGETS epsx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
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

# The pkg-config file finds the prefix from its own place: one ".." for each
# folder between the prefix and it.
file(RELATIVE_PATH kv_pc_to_prefix /prefix/${kv_install_libdir}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvkrnx.pc.in ${PROJECT_BINARY_DIR}/kvkrnx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kvkrnx.pc DESTINATION ${kv_install_libdir}/pkgconfig)
