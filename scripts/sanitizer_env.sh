# Sourced by run_tests.sh and run_examples.sh: the run-time options of AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer for a build made with -DKORVEX_SANITIZE.
#
# Every report ends the process with status 86, which no program or test uses, so that a sanitizer
# failure cannot pass for a program's own exit status (three of the programs return 1).
#
# malloc_context_size=2 keeps, for each allocation, only the allocator and its direct caller. The
# leak suppressions in lsan.supp name the programs' sources and the library's array allocators; with
# two frames they match only blocks that a program's main allocates itself (or by myalloc2 and
# myalloc3), never a block that the library allocates on the way down from main. Raise it by
# setting KORVEX_MALLOC_CONTEXT when a report needs deeper allocation stacks.
korvex_scripts_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:abort_on_error=0:check_initialization_order=1:detect_stack_use_after_return=1:strict_string_checks=1:malloc_context_size=${KORVEX_MALLOC_CONTEXT:-2}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=86"
export LSAN_OPTIONS="suppressions=${korvex_scripts_dir}/lsan.supp:print_suppressions=0:exitcode=86"
unset korvex_scripts_dir
