"""Shared fixtures: a fresh tape tag per test, and the C++ reference program's results."""

import itertools
import os
import subprocess

import numpy as np
import pytest

_tags = itertools.count(100)


@pytest.fixture
def tag():
    """A tag no other test in this process records, freed afterwards."""
    import korvex  # here, so that test_install.py runs without the package on the path

    t = next(_tags)
    yield t
    korvex.remove_tape(t)


# The points and directions that cpp_reference evaluates its functions at.
X = np.array([0.7, -1.3, 0.4, 1.1])
V = np.array([1.0, -0.5, 2.0, 0.25])
Y = np.array([0.9, 1.7, -0.6])
W = np.array([0.5, -2.0, 1.5])
TAYLOR_X = np.array([[0.9, 1.0, 0.5, -0.25], [1.7, -1.0, 0.0, 0.125], [-0.6, 0.3, 2.0, 0.0]])


@pytest.fixture(scope="session")
def cpp_reference():
    """What the C++ drivers return on the reference functions recorded in C++, by name."""
    program = os.environ.get("KORVEX_CPP_REFERENCE")
    if not program:
        pytest.skip("KORVEX_CPP_REFERENCE names no reference program (the tests run it via ctest)")
    numbers = np.concatenate([X, V, Y, W, TAYLOR_X.ravel()])
    out = subprocess.run([program], input=" ".join(repr(float(v)) for v in numbers),
                         capture_output=True, text=True, check=True).stdout
    results = {}
    for line in out.splitlines():
        name, *values = line.split()
        results[name] = np.array([float(v) for v in values])
    return results
