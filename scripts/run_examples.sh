#!/usr/bin/env bash
# Builds the six demonstration programs and runs each on a sample input, showing what it writes.
# A program whose source examples/<name>.cpp does not exist yet is skipped. Fails when a program
# exits with another status than its own (0, or 1 for minors_demo, kinetics_demo, monomial_demo),
# writes to standard error, or does not finish within two minutes. Run as root, it first installs
# the Debian packages the project needs and the machine lacks (scripts/install_deps.sh).
#
# Usage: scripts/run_examples.sh [--build-dir DIR] [--no-build] [--all-inputs] [--sanitized]
#   --build-dir DIR  build tree to use (default: build-examples in the repository)
#   --no-build       run the programs of an existing build tree as they are
#   --all-inputs     also run the taped programs on small edge-case inputs
#   --sanitized      the tree was configured with -DKORVEX_SANITIZE: load the sanitizer options
#                    and leak suppressions, and fail on any sanitizer report
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build-examples
build=1
all_inputs=0
sanitized=0
while [ $# -gt 0 ]; do
    case $1 in
        --build-dir) build_dir=$2; shift 2 ;;
        --no-build) build=0; shift ;;
        --all-inputs) all_inputs=1; shift ;;
        --sanitized) sanitized=1; shift ;;
        -h|--help) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "run_examples: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done

if [ $build -eq 1 ]; then
    # On a fresh machine the build tools may be missing: as root, install whatever the project
    # needs and the machine lacks first (nothing when everything is present).
    if [ "$(id -u)" -eq 0 ]; then
        bash "$root/scripts/install_deps.sh"
    fi
    cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_EXAMPLES=ON \
        -DKORVEX_BUILD_TESTS=OFF -DKORVEX_BUILD_BENCHMARKS=OFF
    cmake --build "$build_dir" --parallel "$(nproc)"
fi
if [ $sanitized -eq 1 ]; then
    # shellcheck source=scripts/sanitizer_env.sh
    source "$root/scripts/sanitizer_env.sh"
fi

# name, exit status, sample input ("-" for none), extra inputs for --all-inputs
programs=(
    "polar_jacobian 0 - "
    "polar_tangent 0 - "
    "minors_demo 1 4 0,1,2,5"
    "kinetics_demo 1 4 1,2"
    "kettlewick 0 10 0,1,2"
    "monomial_demo 1 5 -2,-1,0,1,3"
)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
runs=0
failures=0
skipped=()
for entry in "${programs[@]}"; do
    read -r name expected sample extra <<<"$entry"
    if [ ! -f "$root/examples/$name.cpp" ]; then
        skipped+=("$name")
        continue
    fi
    exe=$build_dir/examples/$name
    if [ ! -x "$exe" ]; then
        echo "FAIL $name: examples/$name.cpp exists but $exe was not built" >&2
        runs=$((runs + 1))
        failures=$((failures + 1))
        continue
    fi
    inputs=("$sample")
    if [ $all_inputs -eq 1 ] && [ -n "${extra:-}" ]; then
        IFS=, read -r -a more <<<"$extra"
        inputs+=("${more[@]}")
    fi
    for input in "${inputs[@]}"; do
        runs=$((runs + 1))
        label=$name
        status=0
        if [ "$input" = - ]; then
            timeout 120 "$exe" </dev/null >"$scratch/out" 2>"$scratch/err" || status=$?
        else
            label="$name < $input"
            printf '%s\n' "$input" | timeout 120 "$exe" >"$scratch/out" 2>"$scratch/err" || status=$?
        fi
        echo "=== $label (exit status $status)"
        sed 's/^/    /' "$scratch/out"
        problem=""
        if [ "$status" -ne "$expected" ]; then
            problem="exit status $status, expected $expected"
            [ "$status" -eq 86 ] && problem="$problem (a sanitizer report)"
            [ "$status" -eq 124 ] && problem="$problem (timed out)"
        elif [ -s "$scratch/err" ]; then
            problem="it wrote to standard error"
        fi
        if [ -n "$problem" ]; then
            echo "FAIL $label: $problem" >&2
            sed 's/^/    stderr: /' "$scratch/err" >&2
            failures=$((failures + 1))
        fi
    done
done

if [ ${#skipped[@]} -gt 0 ]; then
    echo "run_examples: skipped (no source yet): ${skipped[*]}"
fi
echo "run_examples: $((runs - failures)) passed, $failures failed"
[ $failures -eq 0 ]
