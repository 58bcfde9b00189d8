# Builds every target with the sanitizers named in KORVEX_SANITIZE, a comma-separated list such as
# "address,undefined". Debug information is added so that reports, and the leak suppressions in
# scripts/lsan.supp, can name source files; the first error ends the process.
if(KORVEX_SANITIZE)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        message(FATAL_ERROR "KORVEX_SANITIZE=${KORVEX_SANITIZE}: sanitizers need GCC or Clang; "
            "the compiler is ${CMAKE_CXX_COMPILER_ID}")
    endif()
    set(KORVEX_SANITIZE_COMPILE_FLAGS
        -fsanitize=${KORVEX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
    set(KORVEX_SANITIZE_LINK_FLAGS -fsanitize=${KORVEX_SANITIZE})
    add_compile_options(${KORVEX_SANITIZE_COMPILE_FLAGS})
    add_link_options(${KORVEX_SANITIZE_LINK_FLAGS})
endif()
