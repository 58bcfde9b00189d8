"""Actives from Python: every function and operator, with numbers of every numpy kind on either
side, numpy ufuncs on object arrays, comparisons and branches."""

import math
import operator

import numpy as np
import pytest

import korvex
from reference_functions import record

# name in korvex, numpy ufunc (None: numpy has none), point, derivative at the point.
UNARY = [
    ("exp", np.exp, 0.3, math.exp(0.3)),
    ("log", np.log, 1.7, 1 / 1.7),
    ("sqrt", np.sqrt, 2.5, 0.5 / math.sqrt(2.5)),
    ("sin", np.sin, 0.8, math.cos(0.8)),
    ("cos", np.cos, 0.8, -math.sin(0.8)),
    ("tan", np.tan, 0.4, 1 / math.cos(0.4) ** 2),
    ("asin", np.arcsin, 0.3, 1 / math.sqrt(1 - 0.09)),
    ("acos", np.arccos, 0.3, -1 / math.sqrt(1 - 0.09)),
    ("atan", np.arctan, 2.0, 1 / 5.0),
    ("sinh", np.sinh, 0.7, math.cosh(0.7)),
    ("cosh", np.cosh, 0.7, math.sinh(0.7)),
    ("tanh", np.tanh, 0.7, 1 - math.tanh(0.7) ** 2),
    ("asinh", np.arcsinh, 0.6, 1 / math.sqrt(1.36)),
    ("acosh", np.arccosh, 1.6, 1 / math.sqrt(1.56)),
    ("atanh", np.arctanh, 0.6, 1 / 0.64),
    ("log10", np.log10, 3.0, 1 / (3.0 * math.log(10))),
    ("log1p", np.log1p, 0.4, 1 / 1.4),
    ("expm1", np.expm1, 0.4, math.exp(0.4)),
    ("cbrt", np.cbrt, 2.0, 1 / (3 * 2.0 ** (2 / 3))),
    ("erf", None, 0.5, 2 / math.sqrt(math.pi) * math.exp(-0.25)),
    ("erfc", None, 0.5, -2 / math.sqrt(math.pi) * math.exp(-0.25)),
    ("floor", np.floor, 2.7, 0.0),
    ("ceil", np.ceil, 2.7, 0.0),
    ("fabs", np.fabs, -1.5, -1.0),
    ("exp2", np.exp2, 0.7, 2.0 ** 0.7 * math.log(2)),
    ("log2", np.log2, 3.0, 1 / (3.0 * math.log(2))),
]
VALUES = {"erf": math.erf, "erfc": math.erfc, "cbrt": lambda v: math.copysign(abs(v) ** (1 / 3), v),
          "fabs": abs, "exp2": lambda v: 2.0 ** v}


@pytest.mark.parametrize("name,ufunc,point,derivative", UNARY, ids=[u[0] for u in UNARY])
def test_unary_function_value_and_derivative(tag, name, ufunc, point, derivative):
    value = VALUES.get(name, getattr(math, name))(point)
    forms = [getattr(korvex, name), lambda a: getattr(a, name)()]
    if ufunc is not None:
        forms.append(lambda a: ufunc(np.array([a]))[0])
    for form in forms:
        with korvex.recording(tag) as rec:
            (x,) = rec.independent([point])
            y = form(x)
            assert isinstance(y, korvex.adouble)
            assert y.value == pytest.approx(value, rel=1e-15)
            rec.dependent(y)
        assert korvex.gradient(tag, [point])[0] == pytest.approx(derivative, rel=1e-14)
    # Plain numbers stay plain numbers.
    assert getattr(korvex, name)(point) == pytest.approx(value, rel=1e-15)


# name, point (a, b), partials (d/da, d/db).
BINARY = [
    ("atan2", (0.5, 2.0), (2.0 / 4.25, -0.5 / 4.25)),
    ("hypot", (3.0, 4.0), (0.6, 0.8)),
    ("pow", (1.5, 2.5), (2.5 * 1.5 ** 1.5, math.log(1.5) * 1.5 ** 2.5)),
    ("fmax", (1.0, 2.0), (0.0, 1.0)),
    ("fmin", (1.0, 2.0), (1.0, 0.0)),
]


@pytest.mark.parametrize("name,point,partials", BINARY, ids=[b[0] for b in BINARY])
def test_binary_function_partials_with_numbers_on_either_side(tag, name, point, partials):
    f = getattr(korvex, name)
    a0, b0 = point
    with korvex.recording(tag) as rec:
        a, b = rec.independent(point)
        rec.dependent([f(a, b), f(a, b0), f(a0, b)])
    j = korvex.jacobian(tag, point)
    np.testing.assert_allclose(j, [partials, [partials[0], 0], [0, partials[1]]], rtol=1e-14)
    np.testing.assert_allclose(korvex.function(tag, point), [f(a0, b0)] * 3, rtol=1e-15)


NUMBERS = [2.5, 3, True, np.float64(2.5), np.float32(2.5), np.int64(3), np.int32(2), -1.5,
           np.uint8(4)]
# operator, d/dx of op(x, c), d/dx of op(c, x), both at x.
ARITHMETIC = [
    (operator.add, lambda x, c: 1.0, lambda x, c: 1.0),
    (operator.sub, lambda x, c: 1.0, lambda x, c: -1.0),
    (operator.mul, lambda x, c: c, lambda x, c: c),
    (operator.truediv, lambda x, c: 1 / c, lambda x, c: -c / x ** 2),
    (operator.pow, lambda x, c: c * x ** (c - 1), lambda x, c: math.log(c) * c ** x
     if c > 0 else float("nan")),
]


@pytest.mark.parametrize("op,left,right", ARITHMETIC, ids=[a[0].__name__ for a in ARITHMETIC])
@pytest.mark.parametrize("c", NUMBERS, ids=[type(c).__name__ for c in NUMBERS])
def test_arithmetic_with_every_kind_of_number(tag, op, left, right, c):
    x0 = 1.25
    with korvex.recording(tag) as rec:
        (x,) = rec.independent([x0])
        forward, reflected = op(x, c), op(c, x)
        assert isinstance(forward, korvex.adouble) and isinstance(reflected, korvex.adouble)
        rec.dependent([forward, reflected])
    cf = float(c)
    np.testing.assert_allclose(korvex.function(tag, [x0]), [op(x0, cf), op(cf, x0)]
                               if not (op is operator.pow and cf < 0) else
                               [op(x0, cf), korvex.function(tag, [x0])[1]], rtol=1e-15)
    expected = [left(x0, cf), right(x0, cf)]
    got = korvex.jacobian(tag, [x0])[:, 0]
    if op is operator.pow and cf <= 0:
        expected, got = expected[:1], got[:1]  # c**x needs c > 0 for its derivative
    np.testing.assert_allclose(got, expected, rtol=1e-14)


def test_operators_between_actives_and_unary_operators(tag):
    point = [1.5, -0.5]
    with korvex.recording(tag) as rec:
        a, b = rec.independent(point)
        rec.dependent([a + b, a - b, a * b, a / b, a ** b if False else a ** 2.0, -a, +a, abs(b)])
    j = korvex.jacobian(tag, point)
    a, b = point
    np.testing.assert_allclose(j, [[1, 1], [1, -1], [b, a], [1 / b, -a / b ** 2], [2 * a, 0],
                                   [-1, 0], [1, 0], [0, -1]], rtol=1e-15)


def test_power_of_two_actives(tag):
    with korvex.recording(tag) as rec:
        a, b = rec.independent([1.5, 2.5])
        rec.dependent(a ** b)
    np.testing.assert_allclose(korvex.gradient(tag, [2.0, 3.0]), [3 * 4.0, math.log(2) * 8],
                               rtol=1e-14)


def test_numpy_array_expressions(tag):
    A = np.array([[1.0, 2.0], [3.0, -1.0], [0.5, 4.0]])
    point = np.array([0.3, -0.7, 1.1])
    with korvex.recording(tag) as rec:
        x = rec.independent(point)
        y = np.concatenate([x @ A, A.T @ np.sin(x), [np.sum(np.exp(x)), np.prod(x),
                                                      np.dot(x, x), np.var(x)]])
        rec.dependent(y)
    j = korvex.jacobian(tag, point)
    np.testing.assert_allclose(j[0:2], A.T, rtol=1e-15)
    np.testing.assert_allclose(j[2:4], A.T * np.cos(point), rtol=1e-15)
    np.testing.assert_allclose(j[4], np.exp(point), rtol=1e-15)
    np.testing.assert_allclose(j[5], np.prod(point) / point, rtol=1e-14)
    np.testing.assert_allclose(j[6], 2 * point, rtol=1e-15)
    np.testing.assert_allclose(j[7], 2 * (point - point.mean()) / 3, rtol=1e-14)


def test_numpy_scalars_on_the_left_of_an_active(tag):
    with korvex.recording(tag) as rec:
        (x,) = rec.independent([2.0])
        y = np.float64(3.0) * x + np.float64(1.0) / x - np.float32(0.5) ** x
        assert type(np.int64(2) - x) is korvex.adouble and type(y) is korvex.adouble
        both = np.array([1.0, 2.0]) * x
        assert both.dtype == object and both.shape == (2,)
        rec.dependent(y)
    assert korvex.gradient(tag, [2.0])[0] == pytest.approx(3 - 1 / 4 - math.log(0.5) * 0.25,
                                                           rel=1e-7)


def test_elementwise_functions_on_arrays_and_sequences(tag):
    points = np.array([0.5, 1.5, 2.5])
    with korvex.recording(tag) as rec:
        x = rec.independent(points)
        y = korvex.erf(x)
        assert y.dtype == object and y.shape == (3,)
        z = korvex.fmax(x, [1.0, 1.0, 3.0])
        w = korvex.condassign(x - 1.0, x * x, 3.0 * x)
        rec.dependent(np.concatenate([y, z, w]))
    j = korvex.jacobian(tag, points)
    np.testing.assert_allclose(np.diag(j[0:3]), 2 / math.sqrt(math.pi) * np.exp(-points ** 2),
                               rtol=1e-14)
    np.testing.assert_allclose(np.diag(j[3:6]), [0, 1, 0])
    np.testing.assert_allclose(np.diag(j[6:9]), [3, 3, 5])
    # Numbers in, float arrays out.
    out = korvex.sin(np.array([0.0, 1.0]))
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, np.sin([0.0, 1.0]))


def test_condassign_chooses_again_at_each_point(tag):
    with korvex.recording(tag) as rec:
        (x,) = rec.independent([2.0])
        rec.dependent(korvex.condassign(x - 1.0, x * x, 3.0 * x))
    # The choice is made from the point, without recording again.
    assert korvex.gradient(tag, [2.0])[0] == pytest.approx(4.0)
    assert korvex.gradient(tag, [0.5])[0] == pytest.approx(3.0)
    assert korvex.function(tag, [0.5])[0] == pytest.approx(1.5)
    # A condition that is a number fixes the choice.
    assert korvex.condassign(-1.0, "a", "b") == "b"


def test_actives_of_an_earlier_recording_are_constants(tag):
    with korvex.recording(tag) as rec:
        (old,) = rec.independent([3.0])
        rec.dependent(old * old)
    with korvex.recording(tag + 2000) as rec:
        (x,) = rec.independent([2.0])
        rec.dependent(x * old)
    try:
        assert korvex.gradient(tag + 2000, [5.0])[0] == pytest.approx(3.0)
    finally:
        korvex.remove_tape(tag + 2000)


def test_comparisons_are_recorded_and_checked(tag):
    with korvex.recording(tag) as rec:
        (x,) = rec.independent([1.0])
        assert (x > 0) is True and (0 < x) is True and (x == x) and (x != 2.5) and (x <= x)
        y = x * x if x > 0.5 else -x
        rec.dependent(y)
    assert korvex.tapestats(tag)["comparisons"] >= 1
    assert korvex.gradient(tag, [2.0])[0] == pytest.approx(4.0)
    with pytest.raises(korvex.BranchChanged) as raised:
        korvex.gradient(tag, [0.0])
    assert raised.value.tag == tag and raised.value.changed >= 1
    assert raised.value.first_position is None
    assert f"tape {tag}" in str(raised.value)
    with pytest.warns(korvex.BranchWarning):
        g = korvex.gradient(tag, [0.0], check_branches=False)
    assert g[0] == 0.0  # the recorded branch, x * x, at 0


def test_truth_value_is_a_recorded_comparison(tag):
    with korvex.recording(tag) as rec:
        (x,) = rec.independent([1.0])
        rec.dependent(x * 2.0 if x else x * 3.0)
    assert korvex.function(tag, [5.0])[0] == 10.0
    with pytest.raises(korvex.BranchChanged):
        korvex.function(tag, [0.0])


def test_no_silent_conversion_to_float():
    a = korvex.adouble(2.5)
    assert a.value == 2.5 and repr(a) == "adouble(2.5)"
    with pytest.raises(TypeError):
        float(a)
    with pytest.raises(TypeError):
        math.sin(a)
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a + "text"
    with pytest.raises(TypeError):
        a + 1j
    with pytest.raises(TypeError):
        korvex.sin("text")
    with pytest.raises(TypeError):
        pow(a, 2, 3)


def test_numpy_maximum_compares_where_korvex_fmax_records_the_maximum(tag):
    with korvex.recording(tag) as rec:
        x = rec.independent([1.0, 2.0])
        rec.dependent([np.fmax(x[0], x[1]), korvex.fmax(x[0], x[1])])
    assert korvex.tapestats(tag)["comparisons"] == 1
    with pytest.raises(korvex.BranchChanged):
        korvex.jacobian(tag, [3.0, 2.0])
    with pytest.warns(korvex.BranchWarning):
        j = korvex.jacobian(tag, [3.0, 2.0], check_branches=False)
    np.testing.assert_array_equal(j, [[0.0, 1.0], [1.0, 0.0]])  # numpy's pick stays x[1]


def test_actives_are_freed_with_their_last_reference(tag):
    import gc
    import sys

    gc.collect()
    baseline = sys.getrefcount(korvex.adouble)  # every live instance holds its type
    with korvex.recording(tag) as rec:
        x = rec.independent(np.linspace(0.5, 1.5, 100))
        y = np.sum(np.sin(x) * x + 1.0 / x - x ** 2)
        rec.dependent(y)
    during = sys.getrefcount(korvex.adouble)  # out of the asserts, which pytest rewrites
    del x, y, rec
    gc.collect()
    after = sys.getrefcount(korvex.adouble)
    assert during > baseline + 100 and after == baseline


def test_construction_and_the_type_itself():
    assert korvex.adouble().value == 0.0
    assert korvex.adouble(value=np.float32(1.5)).value == 1.5
    assert korvex.adouble(3).value == 3.0
    with pytest.raises(TypeError):
        korvex.adouble("1.5")
    with pytest.raises(TypeError):
        korvex.adouble(korvex.adouble(1.0))  # no silent copy through float either
    with pytest.raises(TypeError):
        type("Derived", (korvex.adouble,), {})
    assert korvex.adouble.__module__ == "korvex"
    assert "numpy" in korvex.adouble.__doc__
