"""Each error the library raises as its Python exception; wrong arguments as numpy users expect
them; recordings abandoned by an exception; the library usable after every error."""

import numpy as np
import pytest

import korvex
from reference_functions import record


def square_sum(x):
    return np.dot(x, x)


def test_hierarchy():
    for kind in (korvex.TapeNotFound, korvex.RecordingError, korvex.DimensionError,
                 korvex.SweepOrderError, korvex.ArgumentError, korvex.BranchChanged):
        assert issubclass(kind, korvex.Error) and kind.__module__ == "korvex"
    assert issubclass(korvex.DimensionError, ValueError)
    assert issubclass(korvex.ArgumentError, ValueError)
    assert issubclass(korvex.TapeNotFound, LookupError)
    assert issubclass(korvex.BranchWarning, Warning)
    assert not issubclass(korvex.BranchWarning, korvex.Error)


DRIVERS = [
    ("function", lambda t: korvex.function(t, [1.0, 2.0])),
    ("gradient", lambda t: korvex.gradient(t, [1.0, 2.0])),
    ("jacobian", lambda t: korvex.jacobian(t, [1.0, 2.0])),
    ("hessian", lambda t: korvex.hessian(t, [1.0, 2.0])),
    ("hess_vec", lambda t: korvex.hess_vec(t, [1.0, 2.0], [1.0, 0.0])),
    ("lagrange_hessian", lambda t: korvex.lagrange_hessian(t, [1.0, 2.0], [1.0])),
    ("sparse_jacobian", lambda t: korvex.sparse_jacobian(t, [1.0, 2.0])),
    ("sparse_hess", lambda t: korvex.sparse_hessian(t, [1.0, 2.0])),  # the C++ driver
    ("taylor", lambda t: korvex.taylor(t, [[1.0, 1.0], [2.0, 0.0]])),
    ("jac_vec", lambda t: korvex.jac_vec(t, [1.0, 2.0], [1.0, 0.0])),
    ("vec_jac", lambda t: korvex.vec_jac(t, [1.0, 2.0], [1.0])),
    ("lagrange_hess_vec", lambda t: korvex.lagrange_hess_vec(t, [1.0, 2.0], [1.0], [1.0, 0.0])),
    ("sparse_lagrange_hessian", lambda t: korvex.sparse_lagrange_hessian(t, [1.0, 2.0], [1.0])),
    ("reverse", lambda t: korvex.reverse(t, [1.0])),
    ("tapestats", lambda t: korvex.tapestats(t)),
    ("function_points", lambda t: korvex.function_points(t, [[1.0, 2.0]])),
    ("gradient_points", lambda t: korvex.gradient_points(t, [[1.0, 2.0]])),
    ("jacobian_points", lambda t: korvex.jacobian_points(t, [[1.0, 2.0]])),
]


@pytest.mark.parametrize("name,call", DRIVERS, ids=[d[0] for d in DRIVERS])
def test_tape_not_found_names_the_call_and_the_tape(tag, name, call):
    with pytest.raises(korvex.TapeNotFound, match=rf"{name}.*\b{tag}\b"):
        call(tag)
    record(tag, square_sum, [1.0, 2.0])
    if name != "reverse":
        call(tag)  # the same call works once the tape exists


# A call with a wrong shape, and what its message must say.
WRONG_SHAPES = [
    (lambda t: korvex.gradient(t, [1.0, 2.0, 3.0]), r"gradient: 3 independents given, tape \d+ has 2"),
    (lambda t: korvex.function(t, [1.0]), r"function: x has shape \(1,\).*must have shape \(2,\)"),
    (lambda t: korvex.jacobian(t, [[1.0, 2.0]]), r"jacobian: x must have 1 dimension, got shape \(1, 2\)"),
    (lambda t: korvex.hessian(t, 1.0), r"hessian: x must have 1 dimension, got shape \(\)"),
    (lambda t: korvex.hess_vec(t, [1.0, 2.0], [1.0]), r"hess_vec: v has shape \(1,\)"),
    (lambda t: korvex.lagrange_hessian(t, [1.0, 2.0], [1.0, 2.0]), r"w has shape \(2,\).*1 dependents"),
    (lambda t: korvex.taylor(t, [1.0, 2.0]), r"taylor: X must have 2 dimensions"),
    (lambda t: korvex.taylor(t, np.zeros((3, 2))), r"X has shape \(3, 2\).*\(2, d \+ 1\)"),
    (lambda t: korvex.sparse_hessian(t, np.zeros(5)), r"sparse_hess"),
    (lambda t: korvex.reverse(t, [1.0, 1.0]), r"reverse: u has shape \(2,\)"),
    (lambda t: korvex.jac_vec(t, [1.0, 2.0], [1.0]), r"jac_vec: v has shape \(1,\)"),
    (lambda t: korvex.gradient_points(t, [1.0, 2.0]), r"gradient_points: X must have 2 dim"),
    (lambda t: korvex.jacobian_points(t, np.zeros((4, 3))), r"X has shape \(4, 3\).*\(P, 2\)"),
    (lambda t: korvex.vec_jac(t, [1.0, 2.0], [1.0, 2.0]), r"vec_jac: u has shape \(2,\)"),
    (lambda t: korvex.lagrange_hess_vec(t, [1.0, 2.0], [1.0], [1.0]), r"v has shape \(1,\)"),
    (lambda t: korvex.sparse_lagrange_hessian(t, [1.0], [1.0]), r"x has shape \(1,\)"),
]


@pytest.mark.parametrize("call,message", WRONG_SHAPES)
def test_wrong_shapes_raise_dimension_errors(tag, call, message):
    record(tag, square_sum, [1.0, 2.0])
    with pytest.raises(korvex.DimensionError, match=message):
        call(tag)
    np.testing.assert_allclose(korvex.gradient(tag, [1.0, 2.0]), [2.0, 4.0])


@pytest.mark.parametrize("x", [[1.0 + 2j, 2.0], ["a", "b"], np.array(["1", "2"]),
                               [korvex.adouble(1.0), 2.0],
                               np.array(["2020-01-01", "2020-01-02"], dtype="datetime64[D]")])
def test_arrays_that_hold_no_real_numbers_raise_type_errors(tag, x):
    record(tag, square_sum, [1.0, 2.0])
    with pytest.raises(TypeError, match="gradient: x"):
        korvex.gradient(tag, x)


@pytest.mark.parametrize("bad", [40000, -40000, 2 ** 70])
def test_tags_out_of_range_raise_argument_errors(bad):
    with pytest.raises(korvex.ArgumentError, match="out of range"):
        korvex.gradient(bad, [1.0])
    with pytest.raises(korvex.ArgumentError):
        korvex.recording(bad)


def test_tags_must_be_integers():
    with pytest.raises(TypeError, match="tag must be an integer"):
        korvex.gradient(1.5, [1.0])
    assert korvex.tapestats  # numpy integers are tags too
    with pytest.raises(korvex.TapeNotFound):
        korvex.gradient(np.int16(31000), [1.0])


def test_sweep_order_error_for_a_reverse_sweep_without_its_forward_sweep(tag):
    record(tag, square_sum, [1.0, 2.0])
    with pytest.raises(korvex.SweepOrderError, match=f"reverse: tape {tag}"):
        korvex.reverse(tag, [1.0])
    korvex.function(tag, [3.0, 4.0], keep=True)
    np.testing.assert_allclose(korvex.reverse(tag, [0.5]), [3.0, 4.0])
    record(tag, square_sum, [1.0, 2.0], keep=True)  # ready at the recorded point
    np.testing.assert_allclose(korvex.reverse(tag, [1.0]), [2.0, 4.0])


def test_recording_errors(tag):
    with korvex.recording(tag) as rec:
        x = rec.independent([1.0])
        with pytest.raises(korvex.RecordingError, match="being recorded"):
            korvex.recording(tag + 3000).__enter__()
        with pytest.raises(korvex.RecordingError, match="still being recorded"):
            korvex.gradient(tag, [1.0])
        rec.dependent(x)
    with pytest.raises(korvex.RecordingError, match="recording.independent"):
        rec.independent([1.0])
    with pytest.raises(korvex.RecordingError, match="recording.dependent"):
        rec.dependent(x)
    with pytest.raises(korvex.RecordingError, match="entered already"):
        with rec:
            pass
    with pytest.raises(TypeError, match="recording.dependent"):
        with korvex.recording(tag) as again:
            again.independent([1.0])
            again.dependent(["text"])
    np.testing.assert_allclose(korvex.gradient(tag, [5.0]), [1.0])


def test_a_block_that_raises_abandons_its_recording(tag):
    record(tag, square_sum, [1.0, 2.0])
    with pytest.raises(ZeroDivisionError):
        with korvex.recording(tag) as rec:
            x = rec.independent([1.0, 2.0, 3.0])
            rec.dependent(x[0] / 0.0 + 1 / 0)
    # The tag keeps its earlier tape, and this thread records again.
    assert korvex.tapestats(tag)["independents"] == 2
    np.testing.assert_allclose(korvex.gradient(tag, [1.0, 2.0]), [2.0, 4.0])
    fresh = tag + 4000
    with pytest.raises(RuntimeError):
        with korvex.recording(fresh) as rec:
            rec.independent([1.0])
            raise RuntimeError("model failed")
    with pytest.raises(korvex.TapeNotFound):
        korvex.gradient(fresh, [1.0])
    record(fresh, square_sum, [1.0])
    np.testing.assert_allclose(korvex.gradient(fresh, [3.0]), [6.0])
    korvex.remove_tape(fresh)


def test_the_actives_of_an_abandoned_recording_become_constants(tag):
    with pytest.raises(RuntimeError):
        with korvex.recording(tag) as rec:
            (left,) = rec.independent([2.0])
            raise RuntimeError
    with korvex.recording(tag) as rec:
        (x,) = rec.independent([1.0])
        rec.dependent(x * left)
    np.testing.assert_allclose(korvex.gradient(tag, [7.0]), [2.0])


def test_negative_tags_are_recorded_only_once_reserved():
    with pytest.raises(korvex.RecordingError):
        with korvex.recording(-7):
            pass
    tag = korvex.reserve_tag()
    try:
        record(tag, square_sum, [1.0, 2.0])
        np.testing.assert_allclose(korvex.gradient(tag, [1.0, 2.0]), [2.0, 4.0])
    finally:
        korvex.release_tag(tag)
    with pytest.raises(korvex.TapeNotFound):  # releasing freed the tape
        korvex.gradient(tag, [1.0, 2.0])
    with pytest.raises(korvex.ArgumentError):
        korvex.release_tag(tag)
