#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests, the CI matrix and the documentation need
# and this Debian machine lacks: CMake, g++, make, GoogleTest, Google Benchmark, clang (the second
# compiler of the matrix), clang-format (the format check), Doxygen (the API reference),
# matplotlib (the benchmark charts), pkg-config and Ipopt (the optimisation client and the
# pkg-config consumer test), Eigen (korvex/eigen.h and its tests), Open MPI (korvex::mpi), and
# pybind11, numpy, scipy, pytest and venv for Debian's python3 (the Python package). Needs root
# (or sudo); installs nothing when everything is present.
#
# Usage: scripts/install_deps.sh [--check]
#   --check  install nothing: name what is missing in one line and exit 1 if anything is
set -euo pipefail

check_only=0
case ${1:-} in
    "") ;;
    --check) check_only=1 ;;
    -h|--help) awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "install_deps: unknown argument $1 (see --help)" >&2; exit 2 ;;
esac

missing=()
# Debian package name and the command it provides.
for pair in cmake:cmake g++:g++ make:make clang:clang++ clang-format:clang-format \
        doxygen:doxygen pkg-config:pkg-config; do
    command -v "${pair#*:}" >/dev/null 2>&1 || missing+=("${pair%%:*}")
done
# Libraries and modules, found by their package status: headers and CMake package files of the
# test and benchmark frameworks, Ipopt's headers and .pc file, matplotlib for Debian's python3.
have_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for package in libgtest-dev libgmock-dev libbenchmark-dev coinor-libipopt-dev python3-matplotlib \
        libeigen3-dev libopenmpi-dev openmpi-bin python3-dev python3-pybind11 python3-numpy \
        python3-scipy python3-pytest python3-venv python3-setuptools python3-pip; do
    have_package "$package" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install_deps: every build, test and documentation dependency is present"
    exit 0
fi
if [ $check_only -eq 1 ]; then
    echo "install_deps: missing ${missing[*]} (run scripts/install_deps.sh as root to install them)" >&2
    exit 1
fi

if ! command -v apt-get >/dev/null 2>&1; then
    echo "install_deps: missing ${missing[*]}, and apt-get is not available to install them" >&2
    exit 1
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
        sudo_cmd=(sudo)
    else
        echo "install_deps: missing ${missing[*]}; run this script as root to install them" >&2
        exit 1
    fi
fi

echo "install_deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
