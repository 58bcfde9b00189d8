#!/usr/bin/env bash
# Builds the suite and runs every test, twice:
#  1. a Release build with the tests and the benchmarks (the benchmarks are compiled, not run, so
#     that they keep building), then ctest;
#  2. a build with AddressSanitizer and UndefinedBehaviorSanitizer (-DKORVEX_SANITIZE), then ctest
#     and every demonstration program on its sample and edge-case inputs, all under ASan, UBSan and
#     LeakSanitizer (options and leak suppressions in scripts/sanitizer_env.sh and scripts/lsan.supp).
# Exits non-zero on the first failure.
#
# Usage: scripts/run_tests.sh [--release-only]
# Build trees: build-ci-release and build-ci-sanitize in the repository, or under
# $KORVEX_BUILD_ROOT when that is set.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KORVEX_BUILD_ROOT:-$root}
jobs=$(nproc)
sanitize=1
case ${1:-} in
    "") ;;
    --release-only) sanitize=0 ;;
    -h|--help) sed -n '2,12p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "run_tests: unknown argument $1 (see --help)" >&2; exit 2 ;;
esac

step() { printf '\n##### %s\n' "$*"; }
started=$SECONDS

release=$build_root/build-ci-release
step "Release build with tests and benchmarks: $release"
cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release \
    -DKORVEX_BUILD_EXAMPLES=ON -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_BENCHMARKS=ON
cmake --build "$release" --parallel "$jobs"
step "Release tests"
(cd "$release" && ctest --output-on-failure --parallel "$jobs")

if [ $sanitize -eq 1 ]; then
    sanitized=$build_root/build-ci-sanitize
    step "Build with -DKORVEX_SANITIZE=address,undefined: $sanitized"
    cmake -S "$root" -B "$sanitized" -DCMAKE_BUILD_TYPE=Release -DKORVEX_SANITIZE=address,undefined \
        -DKORVEX_BUILD_EXAMPLES=ON -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_BENCHMARKS=OFF
    cmake --build "$sanitized" --parallel "$jobs"
    # shellcheck source=scripts/sanitizer_env.sh
    source "$root/scripts/sanitizer_env.sh"
    step "Tests under ASan, UBSan and LeakSanitizer"
    (cd "$sanitized" && ctest --output-on-failure --parallel "$jobs")
    step "Programs under ASan, UBSan and LeakSanitizer"
    "$root/scripts/run_examples.sh" --build-dir "$sanitized" --no-build --all-inputs --sanitized
fi

step "run_tests: all passed in $((SECONDS - started)) s"
