# Adds the packaging tests. Each installs this build into a fresh prefix of its own, then
# builds and runs tests/install/consumer against that prefix only: install.find_package with CMake
# and find_package(korvex), install.pkg_config with the compiler and `pkg-config korvex`.
# install.exported_symbols checks what the shared library exports.
find_program(KORVEX_PKG_CONFIG NAMES pkg-config)
if(NOT KORVEX_PKG_CONFIG)
    message(FATAL_ERROR "pkg-config is needed by the packaging test install.pkg_config; install it "
        "(scripts/install_deps.sh does) or configure with -DKORVEX_BUILD_TESTS=OFF")
endif()
if(TARGET korvex_nlp)
    set(KORVEX_NLP_BUILT ON)
else()
    set(KORVEX_NLP_BUILT OFF)
endif()
foreach(consumer find_package pkg_config)
    add_test(NAME install.${consumer}
        COMMAND ${CMAKE_COMMAND}
            -DCONSUMER=${consumer}
            -DKORVEX_BINARY_DIR=${PROJECT_BINARY_DIR}
            -DCONSUMER_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/install/consumer
            -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test-${consumer}
            -DGENERATOR=${CMAKE_GENERATOR}
            -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DBUILD_TYPE=$<CONFIG>
            -DSANITIZE=${KORVEX_SANITIZE}
            -DPKG_CONFIG=${KORVEX_PKG_CONFIG}
            -DPKG_CONFIG_SUBDIR=${CMAKE_INSTALL_LIBDIR}/pkgconfig
            -DEXAMPLES_INSTALLED=${KORVEX_INSTALL_EXAMPLES}
            -DNLP_INSTALLED=${KORVEX_NLP_BUILT}
            -P ${PROJECT_SOURCE_DIR}/tests/install/check_install.cmake)
    # Installing copies every file of the build tree's install manifest; the two tests have
    # prefixes of their own and may run at the same time.
    set_tests_properties(install.${consumer} PROPERTIES TIMEOUT 600 LABELS install)
endforeach()

# A static library has no dynamic symbol table to check.
if(BUILD_SHARED_LIBS)
    find_program(KORVEX_NM NAMES nm REQUIRED)
    add_test(NAME install.exported_symbols
        COMMAND ${CMAKE_COMMAND}
            -DLIBRARY=$<TARGET_FILE:korvex>
            -DNM=${KORVEX_NM}
            -P ${PROJECT_SOURCE_DIR}/tests/install/check_exports.cmake)
    set_tests_properties(install.exported_symbols PROPERTIES LABELS install)
endif()
