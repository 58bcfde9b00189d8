# Installs the library, the headers (the generated export.h and version.h among them), a CMake
# package config so that find_package(korvex) works, and a pkg-config file beside it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KORVEX_INSTALLED_TARGETS korvex tapeless)
# korvex::nlp when the build found Ipopt. A static korvex_nlp passes its link to Ipopt on to its
# users, so the package config then finds Ipopt again.
set(KORVEX_NLP_NEEDS_IPOPT OFF)
if(TARGET korvex_nlp)
    list(APPEND KORVEX_INSTALLED_TARGETS korvex_nlp)
    if(NOT BUILD_SHARED_LIBS)
        set(KORVEX_NLP_NEEDS_IPOPT ON)
    endif()
endif()
install(TARGETS ${KORVEX_INSTALLED_TARGETS} EXPORT korvexTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)
if(NOT IS_DIRECTORY "${KORVEX_GENERATED_INCLUDE_DIR}")
    message(FATAL_ERROR "install.cmake: KORVEX_GENERATED_INCLUDE_DIR (${KORVEX_GENERATED_INCLUDE_DIR}) "
        "is not the directory of the generated headers")
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/korvex/include/ ${PROJECT_SOURCE_DIR}/tapeless/include/
    ${KORVEX_GENERATED_INCLUDE_DIR}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
install(EXPORT korvexTargets NAMESPACE korvex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvex)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/korvexConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/korvexConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvex)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/korvexConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvexConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/korvexConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/korvex)

# korvex.pc finds the prefix from its own place (${pcfiledir}), so the installed tree may be moved
# or installed with --prefix after configuring. Its Libs line gives programs a run path to the
# library's directory, so that a program linked with `pkg-config --libs korvex` starts without
# LD_LIBRARY_PATH.
set(KORVEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KORVEX_PC_TO_PREFIX /prefix/${KORVEX_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" KORVEX_PC_TO_PREFIX "${KORVEX_PC_TO_PREFIX}")
if(BUILD_SHARED_LIBS)
    set(KORVEX_PC_CFLAGS "")
else()
    set(KORVEX_PC_CFLAGS " -DKORVEX_STATIC_DEFINE")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/korvex.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvex.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvex.pc DESTINATION ${KORVEX_PC_DIR})
