# Installs the library, the headers and a package config so that find_package(korvex) works.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS korvex tapeless EXPORT korvexTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/korvex/include/ ${PROJECT_SOURCE_DIR}/tapeless/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT korvexTargets NAMESPACE korvex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvex)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvexConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/korvexConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvex)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvexConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvexConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/korvexConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvex)
