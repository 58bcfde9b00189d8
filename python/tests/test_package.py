"""The package's surface: its version, and help() text with shapes on every driver."""

import pydoc
import re
from pathlib import Path

import korvex

DRIVERS = ["function", "gradient", "jacobian", "jac_vec", "vec_jac", "hessian", "hess_vec",
           "lagrange_hessian", "lagrange_hess_vec", "sparse_jacobian", "sparse_hessian",
           "sparse_lagrange_hessian", "taylor", "reverse", "function_points", "gradient_points",
           "jacobian_points"]


def test_version_is_the_projects():
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    assert korvex.__version__ == re.search(r"project\(korvex VERSION (\S+)", cmake).group(1)


def test_every_driver_documents_its_shapes():
    for name in DRIVERS:
        text = pydoc.render_doc(getattr(korvex, name), renderer=pydoc.plaintext)
        assert f"{name}(tag, " in text and "shape (" in text, name
    assert "ndarray (n,)" in pydoc.render_doc(korvex.gradient, renderer=pydoc.plaintext)


def test_every_public_name_has_a_docstring():
    for name in dir(korvex):
        if not name.startswith("_"):
            value = getattr(korvex, name)
            if callable(value):
                assert value.__doc__ and len(value.__doc__) > 20, name
