# The API reference: Doxygen turns the /// comments of the public headers, and docs/guide.md, into
# HTML under <build>/docs/html with `cmake --build <build> --target docs`. Doxygen warnings are
# errors (WARN_AS_ERROR), so an undocumented or mis-documented declaration fails the target, and
# so does HTML that shows markup as text (cmake/check_html.cmake).
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND AND KORVEX_TOP_LEVEL)
    set(KORVEX_DOCS_DEFAULT ON)
else()
    set(KORVEX_DOCS_DEFAULT OFF)
endif()
option(KORVEX_BUILD_DOCS "Add the docs target (Doxygen HTML of the public headers and the guide)"
    ${KORVEX_DOCS_DEFAULT})

if(KORVEX_BUILD_DOCS)
    if(NOT DOXYGEN_FOUND)
        message(FATAL_ERROR "KORVEX_BUILD_DOCS is on but Doxygen was not found; install doxygen "
            "(scripts/install_deps.sh does) or configure with -DKORVEX_BUILD_DOCS=OFF")
    endif()
    set(KORVEX_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
    configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${KORVEX_DOCS_OUTPUT}/Doxyfile @ONLY)
    add_custom_target(docs
        COMMAND ${CMAKE_COMMAND} -E remove_directory ${KORVEX_DOCS_OUTPUT}/html
        COMMAND Doxygen::doxygen ${KORVEX_DOCS_OUTPUT}/Doxyfile
        COMMAND ${CMAKE_COMMAND} -DHTML_DIR=${KORVEX_DOCS_OUTPUT}/html
            -P ${PROJECT_SOURCE_DIR}/cmake/check_html.cmake
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        COMMENT "Doxygen: API reference and guide in ${KORVEX_DOCS_OUTPUT}/html"
        VERBATIM)
endif()
