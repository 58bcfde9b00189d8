# korvex::nlp, nonlinear programs solved by Ipopt on korvex tapes (library korvex_nlp): built when
# pkg-config finds Ipopt, skipped with one message if not. Included from korvex/CMakeLists.txt.
option(KORVEX_WITH_IPOPT "Build korvex::nlp and nlp_solve, the Ipopt client, when Ipopt is found"
    ON)
if(KORVEX_WITH_IPOPT)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
        pkg_check_modules(IPOPT QUIET IMPORTED_TARGET GLOBAL ipopt)
    endif()
    if(IPOPT_FOUND)
        add_library(korvex_nlp src/nlp/solve.cpp)
        add_library(korvex::nlp ALIAS korvex_nlp)
        set_target_properties(korvex_nlp PROPERTIES
            VERSION ${PROJECT_VERSION}
            SOVERSION ${PROJECT_VERSION_MAJOR}
            EXPORT_NAME nlp
            CXX_VISIBILITY_PRESET hidden
            VISIBILITY_INLINES_HIDDEN ON
        )
        # Ipopt's headers come in through the imported target as system headers, so its own
        # warnings stay out of the build; the target is global for the tests of the adapter.
        target_link_libraries(korvex_nlp PUBLIC korvex PRIVATE PkgConfig::IPOPT)
        target_include_directories(korvex_nlp PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/nlp)
        if(BUILD_SHARED_LIBS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
            target_link_options(korvex_nlp PRIVATE LINKER:--version-script=${KORVEX_VERSION_SCRIPT})
            set_property(TARGET korvex_nlp APPEND PROPERTY LINK_DEPENDS ${KORVEX_VERSION_SCRIPT})
        endif()
    else()
        message(STATUS "Ipopt not found through pkg-config (package ipopt): korvex::nlp and "
            "nlp_solve are skipped")
    endif()
else()
    message(STATUS "KORVEX_WITH_IPOPT is OFF: korvex::nlp and nlp_solve are skipped")
endif()
