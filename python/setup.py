"""Builds the extension korvex._korvex from the library's sources and the binding, in one shared
object: the pip-installed package needs no separately installed korvex library.

The repository's root (the folder above this one) holds the library; the headers that CMake
generates there (korvex/export.h, korvex/version.h) are written into the build folder here, with
the version taken from the project() line of the root CMakeLists.txt.
"""

import os
import re
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
GENERATED = HERE / "build" / "generated" / "include"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(korvex\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", text)
    if match is None:
        raise RuntimeError(f"setup.py: no project(korvex VERSION x.y.z) in {ROOT / 'CMakeLists.txt'}")
    return match.groups()


def write_if_changed(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def generate_headers(version):
    major, minor, patch = version
    template = (ROOT / "korvex" / "include" / "korvex" / "version.h.in").read_text()
    for key, value in {
        "PROJECT_VERSION_MAJOR": major,
        "PROJECT_VERSION_MINOR": minor,
        "PROJECT_VERSION_PATCH": patch,
        "PROJECT_VERSION": f"{major}.{minor}.{patch}",
    }.items():
        template = template.replace(f"@{key}@", value)
    write_if_changed(GENERATED / "korvex" / "version.h", template)
    # The library is linked into the extension: nothing is exported from it.
    write_if_changed(
        GENERATED / "korvex" / "export.h",
        "#pragma once\n#define KORVEX_API\n#define KORVEX_NO_EXPORT\n",
    )


os.chdir(HERE)
version = project_version()
generate_headers(version)
# The core library's sources, one folder per concern; the optional parts (MPI, the Ipopt
# client) have dependencies of their own and are not part of the extension.
LIBRARY = ROOT / "korvex" / "src"
OPTIONAL_PARTS = {"mpi", "nlp"}
library_sources = sorted(
    str(p) for p in LIBRARY.rglob("*.cpp") if p.relative_to(LIBRARY).parts[0] not in OPTIONAL_PARTS
)

extension = Pybind11Extension(
    "korvex._korvex",
    ["src/module.cpp"],
    include_dirs=[
        str(ROOT / "korvex" / "include"),
        str(GENERATED),
        str(ROOT / "tapeless" / "include"),
        str(LIBRARY),
    ],
    define_macros=[("KORVEX_STATIC_DEFINE", "1")],
    cxx_std=17,
)


class build_with_library(build_ext):
    """Compiles the library's sources beside the binding and links them into the extension.

    setuptools takes only sources inside this folder, and the library's live beside it, so they
    are compiled here (in parallel: KORVEX_BUILD_JOBS, default 4) and linked as extra objects.
    """

    def build_extension(self, ext):
        # Pybind11Extension has put the C++ standard and visibility flags into ext's arguments.
        objects = self.compiler.compile(
            library_sources,
            output_dir=os.path.join(self.build_temp, "library"),
            macros=ext.define_macros,
            include_dirs=ext.include_dirs,
            extra_postargs=ext.extra_compile_args,
        )
        ext.extra_objects = list(ext.extra_objects or []) + objects
        super().build_extension(ext)


ParallelCompile("KORVEX_BUILD_JOBS", default=4).install()
setup(
    version=".".join(version),
    ext_modules=[extension],
    cmdclass={"build_ext": build_with_library},
    zip_safe=False,
)
