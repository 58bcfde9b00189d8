#!/usr/bin/env bash
# The CI matrix: builds the suite in several configurations and runs the tests of each. Steps, in
# order (each in a build tree of its own, build-ci-<step>):
#   release  g++ Release with the tests, the programs and the benchmarks (compiled, not run, so
#            that they keep building); ctest
#   debug    g++ Debug: the library's internal assertions are on; ctest
#   clang    clang++ Release; ctest
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer (+ LeakSanitizer), compiled at -O1; ctest
#            (with 10^5 cases of the tape-file fuzz test) and every program on its sample and
#            edge-case inputs (options in scripts/sanitizer_env.sh)
#   tsan     ThreadSanitizer, compiled at -O1; builds the library and the thread tests (target
#            korvex_thread_tests) and runs the tests labelled `threads`
#   static   -DBUILD_SHARED_LIBS=OFF; ctest
#   python   the Python package (KORVEX_PYTHON=ON, Debian's /usr/bin/python3): builds the module
#            and the C++ reference program (target korvex_python_tests) and runs the tests
#            labelled `python`, pytest on the build tree and the offline pip install into a venv
#   docs     the Doxygen reference and guide (`docs` target); any Doxygen warning fails it
#   format   scripts/check_format.sh: clang-format --dry-run --Werror over the tree
# and one optional step, run only when named with --only:
#   soak     long random runs: 5 * 10^5 tape-file fuzz cases under the sanitizers and 10^5
#            differential cases in a Release tree (seed KORVEX_SOAK_SEED, default 2)
# The debug, clang, tsan and static builds skip the benchmarks; every step but python skips the
# Python package; asan and static skip the Eigen decomposition tests (minutes of compiling each).
# Jobs: nproc. Ends with the time of each step; exits non-zero at the first failure.
#
# Before building, the Debian packages the matrix needs are installed when this runs as root
# (scripts/install_deps.sh); otherwise the missing ones are named in one line.
#
# Usage: scripts/run_tests.sh [--only STEP[,STEP...]] [--skip STEP[,STEP...]] [--list]
#        scripts/run_tests.sh --release-only      (the same as --only release)
# Build trees go into the repository, or under $KORVEX_BUILD_ROOT when that is set.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KORVEX_BUILD_ROOT:-$root}
jobs=$(nproc)
all_steps=(release debug clang asan tsan static python docs format)
optional_steps=(soak)

usage() { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; }
known_step() {
    local step
    for step in "${all_steps[@]}" "${optional_steps[@]}"; do [ "$step" = "$1" ] && return 0; done
    return 1
}
# Splits a comma-separated list of steps into the named array, refusing unknown names.
read_steps() {
    local -n into=$1
    local step
    IFS=, read -r -a into <<<"$2"
    for step in "${into[@]}"; do
        if ! known_step "$step"; then
            echo "run_tests: unknown step '$step'; the steps are: ${all_steps[*]} ${optional_steps[*]}" >&2
            exit 2
        fi
    done
}

only=()
skip=()
while [ $# -gt 0 ]; do
    case $1 in
        --only) [ $# -ge 2 ] || { echo "run_tests: --only needs a step list" >&2; exit 2; }
                read_steps only "$2"; shift 2 ;;
        --skip) [ $# -ge 2 ] || { echo "run_tests: --skip needs a step list" >&2; exit 2; }
                read_steps skip "$2"; shift 2 ;;
        --release-only) only=(release); shift ;;
        --list) printf '%s\n' "${all_steps[@]}"; printf '%s (optional)\n' "${optional_steps[@]}"; exit 0 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "run_tests: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done

in_list() {
    local wanted=$1 item
    shift
    for item in "$@"; do [ "$item" = "$wanted" ] && return 0; done
    return 1
}
selected=()
for step in "${all_steps[@]}" "${optional_steps[@]}"; do
    if in_list "$step" "${optional_steps[@]}" && ! in_list "$step" "${only[@]}"; then continue; fi
    if [ ${#only[@]} -gt 0 ] && ! in_list "$step" "${only[@]}"; then continue; fi
    if [ ${#skip[@]} -gt 0 ] && in_list "$step" "${skip[@]}"; then continue; fi
    selected+=("$step")
done

banner() { printf '\n##### %s\n' "$*"; }

# Step times, printed at the end whether the matrix passed or stopped at a failure.
step_names=()
step_seconds=()
current_step=""
matrix_started=$SECONDS
summary() {
    local status=$? i
    printf '\n##### run_tests: step times (%d jobs)\n' "$jobs"
    for i in "${!step_names[@]}"; do
        printf '  %-8s %5d s  passed\n' "${step_names[$i]}" "${step_seconds[$i]}"
    done
    if [ -n "$current_step" ]; then
        printf '  %-8s %5d s  FAILED\n' "$current_step" $((SECONDS - step_started))
    fi
    printf '  %-8s %5d s\n' total $((SECONDS - matrix_started))
    [ -n "${log_dir:-}" ] && echo "run_tests: the full output of each step is in $log_dir/"
    if [ "$status" -eq 0 ]; then
        echo "run_tests: all passed"
    else
        echo "run_tests: failed (status $status)" >&2
    fi
}
trap summary EXIT

# Installs what the matrix needs as root; otherwise names what is missing and goes on, so that a
# machine that has everything needs no root.
if [ "$(id -u)" -eq 0 ]; then
    bash "$root/scripts/install_deps.sh"
else
    bash "$root/scripts/install_deps.sh" --check || true
fi

# configure TREE CMAKE-ARGS...: a build tree with tests and programs, without benchmarks, docs or
# the Python package unless the arguments turn them on.
configure() {
    local tree=$1
    shift
    cmake -S "$root" -B "$tree" -DKORVEX_BUILD_EXAMPLES=ON -DKORVEX_BUILD_TESTS=ON \
        -DKORVEX_BUILD_BENCHMARKS=OFF -DKORVEX_BUILD_DOCS=OFF -DKORVEX_PYTHON=OFF "$@"
}
build() { cmake --build "$1" --parallel "$jobs" "${@:2}"; }
run_ctest() {
    local tree=$1
    shift
    (cd "$tree" && ctest --output-on-failure --parallel "$jobs" "$@")
}

# A step that configures a tree, builds it and runs all of its tests.
configure_build_test() {
    local tree=$build_root/build-ci-$1
    shift
    configure "$tree" "$@"
    build "$tree"
    run_ctest "$tree"
}

step_release() { configure_build_test release -DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_BENCHMARKS=ON; }
step_debug() { configure_build_test debug -DCMAKE_BUILD_TYPE=Debug; }
step_clang() { configure_build_test clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++; }
step_static() {
    configure_build_test static -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
        -DKORVEX_EIGEN_TESTS=OFF
}

# The sanitizer steps compile at -O1: the sanitizers find the same faults there as at -O3, and the
# library's heaviest sources compile in less than half the time.
configure_asan() {
    configure "$build_root/build-ci-asan" -DCMAKE_BUILD_TYPE=Release \
        "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" -DKORVEX_SANITIZE=address,undefined \
        -DKORVEX_EIGEN_TESTS=OFF
}

step_asan() {
    local tree=$build_root/build-ci-asan
    configure_asan
    build "$tree"
    (
        # shellcheck source=scripts/sanitizer_env.sh
        source "$root/scripts/sanitizer_env.sh"
        run_ctest "$tree"
        "$root/scripts/run_examples.sh" --build-dir "$tree" --no-build --all-inputs --sanitized
    )
}

step_soak() {
    local seed=${KORVEX_SOAK_SEED:-2}
    configure_asan
    build "$build_root/build-ci-asan" --target tape_file_fuzz
    (
        # shellcheck source=scripts/sanitizer_env.sh
        source "$root/scripts/sanitizer_env.sh"
        "$build_root/build-ci-asan/tests/tape_file/tape_file_fuzz" --cases 500000 --seed "$seed"
    )
    configure "$build_root/build-ci-soak" -DCMAKE_BUILD_TYPE=Release
    build "$build_root/build-ci-soak" --target differential_test
    "$build_root/build-ci-soak/tests/differential/differential_test" --cases 100000 --seed "$seed"
}

step_tsan() {
    local tree=$build_root/build-ci-tsan
    configure "$tree" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
        -DKORVEX_SANITIZE=thread -DKORVEX_BUILD_EXAMPLES=OFF
    # Only the library and the executables of the thread tests: nothing else runs in this step.
    build "$tree" --target korvex_thread_tests
    TSAN_OPTIONS="halt_on_error=1:exitcode=86:second_deadlock_stack=1" \
        run_ctest "$tree" -L threads --no-tests=error
}

step_python() {
    local tree=$build_root/build-ci-python
    configure "$tree" -DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_EXAMPLES=OFF -DKORVEX_PYTHON=ON
    build "$tree" --target korvex_python_tests
    run_ctest "$tree" -L python --no-tests=error
}

step_docs() {
    local tree=$build_root/build-ci-docs
    cmake -S "$root" -B "$tree" -DKORVEX_BUILD_EXAMPLES=OFF -DKORVEX_BUILD_TESTS=OFF \
        -DKORVEX_BUILD_BENCHMARKS=OFF -DKORVEX_BUILD_DOCS=ON
    build "$tree" --target docs
    echo "run_tests: API reference and guide in $tree/docs/html/index.html"
}

step_format() { bash "$root/scripts/check_format.sh"; }

# Each step writes everything it prints to a log of its own; the terminal gets a line of progress at
# least every 30 seconds (the step, its phase, the tests passed so far) and, when a step fails, the
# end of its log, where ctest puts the output of the failing tests.
log_dir=$build_root/build-ci-logs
mkdir -p "$log_dir"
# A ctest result line of a test that failed: ***Failed, ***Exception, ***Timeout, Not Run (a
# skipped test passes).
failed_test='^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*(Failed|Exception|Timeout)| Not Run)'
# progress LOG: the phase a step's log shows last, e.g. "building 45%" or "tests 120/900 passed".
progress() {
    local log=$1 tests built
    tests=$(grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" 2>/dev/null | tail -n 1 |
        sed -E 's#^ *([0-9]+)/([0-9]+) .*#\1 \2#')
    if [ -n "$tests" ]; then
        local failed
        failed=$(grep -cE "$failed_test" "$log" || true)
        set -- $tests
        echo "tests $1/$2 run, $failed failed"
        return
    fi
    built=$(grep -oE '^\[ *[0-9]+%\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[] ')
    if [ -n "$built" ]; then echo "building $built"; else echo "$(tail -n 1 "$log" | cut -c1-80)"; fi
}
run_step() {
    local step=$1 number=$2 log=$log_dir/$1.log pid status=0 last_report=$SECONDS
    "step_$step" >"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        sleep 2
        if [ $((SECONDS - last_report)) -ge 30 ]; then
            printf '  [%d/%d %s] %4d s  %s\n' "$number" "${#selected[@]}" "$step" \
                $((SECONDS - step_started)) "$(progress "$log")"
            last_report=$SECONDS
        fi
    done
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        local first
        first=$(grep -nE "$failed_test" "$log" | head -n 1 | cut -d: -f1)
        if [ -n "$first" ]; then
            printf '\n##### step %s: the first failing test and its output:\n' "$step"
            sed -n "${first},$((first + 100))p" "$log"
        fi
        printf '\n##### step %s failed (status %d); the end of %s:\n' "$step" "$status" "$log"
        tail -n 60 "$log"
        return "$status"
    fi
    printf '  [%d/%d %s] %4d s  passed: %s\n' "$number" "${#selected[@]}" "$step" \
        $((SECONDS - step_started)) "$(progress "$log")"
}

number=0
for step in "${selected[@]}"; do
    number=$((number + 1))
    banner "step $number of ${#selected[@]}: $step (log: $log_dir/$step.log)"
    current_step=$step
    step_started=$SECONDS
    run_step "$step" "$number"
    step_names+=("$step")
    step_seconds+=($((SECONDS - step_started)))
    current_step=""
done
