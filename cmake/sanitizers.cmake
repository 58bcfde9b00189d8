# korvex_sanitizers: the sanitizers named in KORVEX_SANITIZE, a comma-separated list such as
# "address,undefined", for korvex's own targets (each links it privately, so the flags do not reach
# a parent project). Debug information is added so that reports, and the leak suppressions in
# scripts/lsan.supp, can name source files; the first error ends the process.
add_library(korvex_sanitizers INTERFACE)
if(KORVEX_SANITIZE)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        message(FATAL_ERROR "KORVEX_SANITIZE=${KORVEX_SANITIZE}: sanitizers need GCC or Clang; "
            "the compiler is ${CMAKE_CXX_COMPILER_ID}")
    endif()
    target_compile_options(korvex_sanitizers INTERFACE
        -fsanitize=${KORVEX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
    target_link_options(korvex_sanitizers INTERFACE -fsanitize=${KORVEX_SANITIZE})
endif()
