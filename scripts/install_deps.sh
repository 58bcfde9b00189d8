#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this Debian machine lacks:
# CMake, g++, make, GoogleTest, Google Benchmark, and Ipopt with pkg-config for nlp_solve and its
# tests. Needs root (or sudo); installs nothing when everything is present already.
set -euo pipefail

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
# Headers and CMake package files of the test and benchmark frameworks; Ipopt's headers, library
# and pkg-config file.
have_package() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for package in libgtest-dev libgmock-dev libbenchmark-dev coinor-libipopt-dev; do
    have_package "$package" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install_deps: cmake, g++, make, pkg-config, GoogleTest, Google Benchmark and Ipopt are present"
    exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
    echo "install_deps: missing ${missing[*]}, and apt-get is not available to install them" >&2
    exit 1
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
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
