# Packaging test, run with cmake -P: installs the korvex build tree at KORVEX_BINARY_DIR into a
# fresh prefix under WORK_DIR, then builds the consumer project at CONSUMER_SOURCE_DIR against that
# prefix only and runs it. CONSUMER says how the consumer finds korvex: find_package (a CMake
# project using the installed package config) or pkg_config (the compiler driven by the flags
# `pkg-config korvex` prints). Any failing step fails the test.
#
# Inputs (-D): CONSUMER, KORVEX_BINARY_DIR, CONSUMER_SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER,
# BUILD_TYPE, SANITIZE (the build's KORVEX_SANITIZE list, may be empty), PKG_CONFIG (the program),
# PKG_CONFIG_SUBDIR (where korvex.pc is installed, relative to the prefix), EXAMPLES_INSTALLED
# (the build's KORVEX_INSTALL_EXAMPLES), NLP_INSTALLED (whether the build has korvex::nlp, which
# the find_package consumer then links and runs too).
foreach(input CONSUMER KORVEX_BINARY_DIR CONSUMER_SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER
        BUILD_TYPE PKG_CONFIG PKG_CONFIG_SUBDIR EXAMPLES_INSTALLED NLP_INSTALLED)
    if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
        message(FATAL_ERROR "check_install.cmake: ${input} is not set; pass it with -D${input}=...")
    endif()
endforeach()
if(NOT CONSUMER MATCHES "^(find_package|pkg_config)$")
    message(FATAL_ERROR "check_install.cmake: CONSUMER is ${CONSUMER}; find_package or pkg_config expected")
endif()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR} ${consumer_build})

# Runs one step; stops the test with the step's output when it fails.
function(run_step name)
    execute_process(COMMAND ${ARGN}
        RESULT_VARIABLE status
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        list(JOIN ARGN " " command_line)
        message(FATAL_ERROR "${name} failed (status ${status}):\n${command_line}\n${output}")
    endif()
    message(STATUS "${name}: ok")
    set(step_output "${output}" PARENT_SCOPE)
endfunction()

run_step("install into ${prefix}"
    ${CMAKE_COMMAND} --install ${KORVEX_BINARY_DIR} --prefix ${prefix} --config ${BUILD_TYPE})

# The library's own tool is always installed, the demonstration programs only when the build asked
# for it; installed, they must run from the prefix as they are (they find the library by RPATH).
run_step("run the installed korvex-check-tape" ${prefix}/bin/korvex-check-tape --help)
if(EXAMPLES_INSTALLED)
    run_step("run the installed polar_tangent" ${prefix}/bin/polar_tangent)
else()
    file(GLOB installed_programs ${prefix}/bin/*)
    list(REMOVE_ITEM installed_programs ${prefix}/bin/korvex-check-tape)
    if(installed_programs)
        message(FATAL_ERROR "KORVEX_INSTALL_EXAMPLES is off, yet the install put programs into "
            "bin/: ${installed_programs}")
    endif()
endif()

# A consumer of a sanitized library must be built with the same sanitizers.
set(sanitize_flags "")
if(SANITIZE)
    set(sanitize_flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g")
endif()

if(CONSUMER STREQUAL "find_package")
    # Only the fresh prefix may satisfy find_package: no package registry, no source tree.
    run_step("configure the consumer"
        ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${consumer_build}
            -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
            -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
            -DCMAKE_PREFIX_PATH=${prefix}
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
            -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
            "-DCMAKE_CXX_FLAGS=${sanitize_flags}"
            "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")

    file(STRINGS ${consumer_build}/CMakeCache.txt found_dir REGEX "^korvex_DIR:")
    string(REGEX REPLACE "^korvex_DIR:[A-Z]*=" "" found_dir "${found_dir}")
    get_filename_component(found_dir "${found_dir}" REALPATH)
    get_filename_component(real_prefix "${prefix}" REALPATH)
    string(FIND "${found_dir}" "${real_prefix}/" at)
    if(NOT at EQUAL 0)
        message(FATAL_ERROR "find_package(korvex) found ${found_dir}, not the package installed in ${prefix}")
    endif()
    message(STATUS "find_package(korvex) used ${found_dir}")

    run_step("build the consumer" ${CMAKE_COMMAND} --build ${consumer_build} --config ${BUILD_TYPE})

    # The executable name the consumer build made, in the build tree or in its configuration's
    # folder; a fatal error saying why when there is none.
    function(built_program name why_missing)
        foreach(candidate ${consumer_build}/${name} ${consumer_build}/${BUILD_TYPE}/${name})
            if(EXISTS ${candidate})
                set(${name} ${candidate} PARENT_SCOPE)
                return()
            endif()
        endforeach()
        message(FATAL_ERROR "${why_missing}: no ${name} executable is in ${consumer_build}")
    endfunction()
    built_program(korvex_consumer "the consumer built")
    set(consumer ${korvex_consumer})
    # The consumer of korvex::nlp, built when the package has it: it must run from the prefix too.
    if(NLP_INSTALLED)
        built_program(korvex_nlp_consumer "the build has korvex::nlp, so the package must give it")
        run_step("run the consumer of korvex::nlp" ${korvex_nlp_consumer})
        message(STATUS "consumer of korvex::nlp output:\n${step_output}")
    endif()
else()
    # Only the fresh prefix's korvex.pc may answer: PKG_CONFIG_LIBDIR replaces the default search path.
    set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${PKG_CONFIG_SUBDIR})
    unset(ENV{PKG_CONFIG_PATH})
    run_step("pkg-config --modversion korvex" ${PKG_CONFIG} --modversion korvex)
    string(STRIP "${step_output}" version)
    message(STATUS "pkg-config found korvex ${version}")
    run_step("pkg-config --cflags korvex" ${PKG_CONFIG} --cflags korvex)
    separate_arguments(cflags UNIX_COMMAND "${step_output}")
    run_step("pkg-config --libs korvex" ${PKG_CONFIG} --libs korvex)
    separate_arguments(libs UNIX_COMMAND "${step_output}")
    run_step("pkg-config --variable=libdir korvex" ${PKG_CONFIG} --variable=libdir korvex)
    string(STRIP "${step_output}" libdir)
    get_filename_component(libdir "${libdir}" REALPATH)
    get_filename_component(real_prefix "${prefix}" REALPATH)
    string(FIND "${libdir}" "${real_prefix}/" at)
    if(NOT at EQUAL 0)
        message(FATAL_ERROR "korvex.pc names the library directory ${libdir}, not one in ${prefix}")
    endif()

    separate_arguments(sanitize_list UNIX_COMMAND "${sanitize_flags}")
    set(consumer ${consumer_build}/korvex_consumer)
    # Nothing but korvex.pc's flags: the run path that lets the program start must come from there.
    run_step("compile and link the consumer with the flags of korvex.pc"
        ${CXX_COMPILER} -std=c++17 ${sanitize_list} ${cflags}
            ${CONSUMER_SOURCE_DIR}/main.cpp -o ${consumer}
            ${libs})
endif()

# The consumer must find the installed library by itself, not through the environment.
unset(ENV{LD_LIBRARY_PATH})
run_step("run the consumer" ${consumer})
message(STATUS "consumer output:\n${step_output}")
