# korvex::mpi, communication of actives between MPI processes, recorded and differentiated (library
# korvex_mpi): built when an MPI implementation is found, skipped with one message if not. Included
# from korvex/CMakeLists.txt; the core library does not depend on it.
option(KORVEX_WITH_MPI "Build korvex::mpi when an MPI implementation is found" ON)
if(KORVEX_WITH_MPI)
    find_package(MPI QUIET COMPONENTS CXX)
    if(MPI_CXX_FOUND)
        add_library(korvex_mpi src/mpi/calls.cpp src/mpi/communication.cpp)
        add_library(korvex::mpi ALIAS korvex_mpi)
        set_target_properties(korvex_mpi PROPERTIES
            VERSION ${PROJECT_VERSION}
            SOVERSION ${PROJECT_VERSION_MAJOR}
            EXPORT_NAME mpi
        )
        target_link_libraries(korvex_mpi PUBLIC korvex MPI::MPI_CXX)
        target_include_directories(korvex_mpi PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/mpi)
        # How the tests and examples start a program on several processes (more than the cores,
        # and as root where the build runs as root); a cache entry, for the other directories.
        set(korvex_mpirun ${MPIEXEC_EXECUTABLE} --oversubscribe)
        execute_process(COMMAND id -u OUTPUT_VARIABLE korvex_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(korvex_uid STREQUAL "0")
            list(APPEND korvex_mpirun --allow-run-as-root)
        endif()
        if(KORVEX_SANITIZE MATCHES "address")
            # Open MPI keeps blocks of its own until the processes end, which LeakSanitizer would
            # report: under AddressSanitizer the MPI runs check everything but leaks.
            set(korvex_mpirun sh -c "ASAN_OPTIONS=\"\$ASAN_OPTIONS:detect_leaks=0\" exec \"\$@\""
                sh ${korvex_mpirun})
        endif()
        set(KORVEX_MPIRUN ${korvex_mpirun} CACHE INTERNAL "mpirun for the tests")
    else()
        message(STATUS "No MPI implementation found (find_package(MPI)): korvex::mpi is skipped")
    endif()
else()
    message(STATUS "KORVEX_WITH_MPI is OFF: korvex::mpi is skipped")
endif()
