# Registers the packaging test: install this build into a fresh prefix, then configure, build and
# run the consumer project in tests/install/consumer against it with find_package(korvex).
set(KORVEX_INSTALL_TEST_DIR ${PROJECT_BINARY_DIR}/install-test)
add_test(NAME install.find_package
    COMMAND ${CMAKE_COMMAND}
        -DKORVEX_BINARY_DIR=${PROJECT_BINARY_DIR}
        -DCONSUMER_SOURCE_DIR=${PROJECT_SOURCE_DIR}/tests/install/consumer
        -DWORK_DIR=${KORVEX_INSTALL_TEST_DIR}
        -DGENERATOR=${CMAKE_GENERATOR}
        -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DBUILD_TYPE=$<CONFIG>
        -DSANITIZE=${KORVEX_SANITIZE}
        -P ${PROJECT_SOURCE_DIR}/tests/install/check_install.cmake)
# The test installs into and builds under one directory of its own; nothing else may run it at the
# same time.
set_tests_properties(install.find_package PROPERTIES
    RESOURCE_LOCK korvex_install_test
    TIMEOUT 600
    LABELS install)
