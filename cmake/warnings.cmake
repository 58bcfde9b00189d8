# The flags korvex builds its own code with, kept off a parent project that adds korvex with
# add_subdirectory: korvex_warnings carries the warnings, korvex_sanitizers (cmake/sanitizers.cmake)
# the sanitizers, and korvex_build_options both.
add_library(korvex_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # -Werror=switch: a switch over operations that misses one is an error, so that a new
    # operation cannot be left out of a sweep.
    target_compile_options(korvex_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror=switch)
endif()

# Links korvex_build_options privately into every library and program defined in dir and below.
# Walking the tree, instead of a line in each CMakeLists.txt, means a target added later cannot
# miss the warnings or the sanitizers. BUILD_INTERFACE keeps the internal target out of the
# installed package (a static korvex would otherwise name it in its link interface).
function(korvex_apply_build_options dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            set_property(TARGET ${target} APPEND PROPERTY
                LINK_LIBRARIES $<BUILD_INTERFACE:korvex_build_options>)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        korvex_apply_build_options(${subdir})
    endforeach()
endfunction()
