# Installation: GNUInstallDirs folders (Debian's multiarch library folder),
# versioned libraries that find each other and are found by the tool
# relative to themselves, headers, pkg-config files, a CMake package, the
# manual pages, shell completion, MIME and magic data, and a Debian package.
# (The folders come from GNUInstallDirs, included at the top.)
include(CMakePackageConfigHelpers)

# Installed programs and libraries find their libraries relative to
# themselves, never through the build tree.
file(RELATIVE_PATH wdf_bin_to_lib "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(mmio libwdf wdfioproc PROPERTIES INSTALL_RPATH "$ORIGIN")
if(TARGET wdf)
  set_target_properties(wdf PROPERTIES INSTALL_RPATH "$ORIGIN/${wdf_bin_to_lib}")
  install(TARGETS wdf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(TARGETS libwdf mmio wdfioproc EXPORT wdfTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/include/wdf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/platform/include/mmio.h ${PROJECT_SOURCE_DIR}/platform/include/oskernel.h
  ${PROJECT_SOURCE_DIR}/ioproc/include/wdf_ioproc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wdf)

# pkg-config files that work wherever the tree is unpacked: the prefix is
# found from the file's own folder.
get_target_property(WDF_LIB_VERSION libwdf VERSION)
file(RELATIVE_PATH WDF_PC_PREFIX_FROM_PCDIR "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" WDF_PC_PREFIX_FROM_PCDIR "${WDF_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/wdf.pc.in ${PROJECT_BINARY_DIR}/wdf.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/mmio.pc.in ${PROJECT_BINARY_DIR}/mmio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wdf.pc ${PROJECT_BINARY_DIR}/mmio.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(wdf_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/wdf)
install(EXPORT wdfTargets NAMESPACE wdf:: DESTINATION ${wdf_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/wdfConfig.cmake.in
  ${PROJECT_BINARY_DIR}/wdfConfig.cmake INSTALL_DESTINATION ${wdf_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/wdfConfigVersion.cmake VERSION ${WDF_LIB_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wdfConfig.cmake ${PROJECT_BINARY_DIR}/wdfConfigVersion.cmake
  DESTINATION ${wdf_cmake_dir})

install(FILES ${PROJECT_SOURCE_DIR}/man/wdf.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/wdf.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/completion/wdf.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME wdf)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_wdf DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/data/wdf-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME wdf.xml)
install(FILES ${PROJECT_SOURCE_DIR}/data/wdf.magic DESTINATION ${CMAKE_INSTALL_DATADIR}/wdf)

# cpack -G DEB: one package with the tool, the libraries and the
# development files.
set(CPACK_PACKAGE_NAME wdf)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WDF compressed audio: the wdf tool, libwdf and the WDF IOProc")
set(CPACK_PACKAGE_CONTACT "wdf maintainers <wdf@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libsndfile1")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StripRunpath.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
