#!/usr/bin/env bash
# Checks that every C++ source and header the repository tracks is formatted as .clang-format
# says: clang-format --dry-run --Werror, which changes nothing and fails on the first file that
# differs, printing the lines it would change. With --fix, formats those files in place instead.
#
# Usage: scripts/check_format.sh [--fix] [FILE...]
#   FILE...  check only these files (default: every tracked *.cpp and *.h)
# The clang-format program is $CLANG_FORMAT when that is set, else clang-format.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clang_format=${CLANG_FORMAT:-clang-format}
fix=0
if [ "${1:-}" = --fix ]; then
    fix=1
    shift
fi
case ${1:-} in
    -h|--help) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
esac

if ! command -v "$clang_format" >/dev/null 2>&1; then
    echo "check_format: $clang_format is not installed (Debian package clang-format)" >&2
    exit 1
fi

cd "$root"
if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi
if [ ${#files[@]} -eq 0 ]; then
    echo "check_format: no C++ files to check"
    exit 0
fi

if [ $fix -eq 1 ]; then
    "$clang_format" -i --style=file "${files[@]}"
    echo "check_format: formatted ${#files[@]} files with $("$clang_format" --version)"
    exit 0
fi

# One file at a time, so that the summary can name every file that differs.
differing=()
for file in "${files[@]}"; do
    "$clang_format" --dry-run --Werror --style=file "$file" >/dev/null 2>&1 || differing+=("$file")
done
if [ ${#differing[@]} -gt 0 ]; then
    # Show what would change in the first file, then name them all.
    "$clang_format" --dry-run --Werror --style=file "${differing[0]}" 2>&1 | head -n 40 >&2 || true
    echo "check_format: ${#differing[@]} of ${#files[@]} files differ from .clang-format" \
        "(scripts/check_format.sh --fix formats them): ${differing[*]}" >&2
    exit 1
fi
echo "check_format: all ${#files[@]} files match .clang-format"
