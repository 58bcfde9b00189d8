# Packaging test, run with cmake -P: installs the korvex build tree at KORVEX_BINARY_DIR into a
# fresh prefix under WORK_DIR, configures the consumer project at CONSUMER_SOURCE_DIR against that
# prefix only, builds it and runs it. Any failing step fails the test.
#
# Inputs (-D): KORVEX_BINARY_DIR, CONSUMER_SOURCE_DIR, WORK_DIR, GENERATOR, CXX_COMPILER,
# BUILD_TYPE, SANITIZE (the build's KORVEX_SANITIZE list, may be empty).
foreach(input KORVEX_BINARY_DIR CONSUMER_SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER BUILD_TYPE)
    if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
        message(FATAL_ERROR "check_install.cmake: ${input} is not set; pass it with -D${input}=...")
    endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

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

# The installed programs must run from the prefix as they are (they find the library by RPATH).
if(EXISTS ${prefix}/bin/polar_tangent)
    run_step("run the installed polar_tangent" ${prefix}/bin/polar_tangent)
endif()

# A consumer of a sanitized library must be built with the same sanitizers.
set(sanitize_flags "")
if(SANITIZE)
    set(sanitize_flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g")
endif()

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

set(consumer "")
foreach(candidate ${consumer_build}/korvex_consumer ${consumer_build}/${BUILD_TYPE}/korvex_consumer)
    if(EXISTS ${candidate})
        set(consumer ${candidate})
    endif()
endforeach()
if(NOT consumer)
    message(FATAL_ERROR "the consumer built, but no korvex_consumer executable is in ${consumer_build}")
endif()
run_step("run the consumer" ${consumer})
message(STATUS "consumer output:\n${step_output}")
