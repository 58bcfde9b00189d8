# nlp_solve, the Ipopt client: built when pkg-config finds Ipopt, skipped with one message if not.
option(KORVEX_WITH_IPOPT "Build nlp_solve, the Ipopt client, when Ipopt is found" ON)
if(KORVEX_WITH_IPOPT)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
        pkg_check_modules(IPOPT QUIET IMPORTED_TARGET GLOBAL ipopt)
    endif()
    if(IPOPT_FOUND)
        add_executable(nlp_solve nlp_solve.cpp)
        # Ipopt's headers come in through the imported target as system headers, so its own
        # warnings stay out of the build; the target is global for the tests of the client's
        # problem class.
        target_link_libraries(nlp_solve PRIVATE korvex::korvex PkgConfig::IPOPT)
        target_include_directories(nlp_solve PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
        install(TARGETS nlp_solve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    else()
        message(STATUS "Ipopt not found through pkg-config (package ipopt): nlp_solve is skipped")
    endif()
else()
    message(STATUS "KORVEX_WITH_IPOPT is OFF: nlp_solve is skipped")
endif()
