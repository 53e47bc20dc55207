# Install rules: the public headers, the shared library with its SONAME links, a CMake package
# (ostrel::core-ground), a pkg-config file and the host developer's pages. Both package files find their prefix from where
# they are installed, so `cmake --install <build> --prefix <dir>` may choose any prefix.
include(CMakePackageConfigHelpers)

set(OSTREL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel-core-ground)

install(TARGETS ostrel-core-ground EXPORT ostrel-core-ground-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(header ${OSTREL_STAGED_HEADERS})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${OSTREL_PUBLIC_INCLUDE_DIR}/ostrel/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel/${header_dir})
endforeach()

# The guide and the driver settings page it links to, side by side (share/doc/ostrel-core-ground).
install(FILES ${PROJECT_SOURCE_DIR}/docs/guide.md ${PROJECT_SOURCE_DIR}/docs/driver-settings.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT ostrel-core-ground-targets
  NAMESPACE ostrel::
  DESTINATION ${OSTREL_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ostrel-core-ground-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/ostrel-core-ground-config.cmake
  INSTALL_DESTINATION ${OSTREL_CMAKE_PACKAGE_DIR})
# The SONAME changes with the major version, and so does what a host may expect.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ostrel-core-ground-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/ostrel-core-ground-config.cmake
  ${PROJECT_BINARY_DIR}/package/ostrel-core-ground-config-version.cmake
  DESTINATION ${OSTREL_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix relative to the .pc file's own folder (${pcfiledir}).
set(OSTREL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${OSTREL_PC_DIR}")
  set(OSTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH OSTREL_PC_UP /${OSTREL_PC_DIR} /)
  string(REGEX REPLACE "/$" "" OSTREL_PC_UP "${OSTREL_PC_UP}")
  set(OSTREL_PC_PREFIX "\${pcfiledir}/${OSTREL_PC_UP}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(OSTREL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(OSTREL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrel-core-ground.pc.in
  ${PROJECT_BINARY_DIR}/package/ostrel-core-ground.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ostrel-core-ground.pc DESTINATION ${OSTREL_PC_DIR})
