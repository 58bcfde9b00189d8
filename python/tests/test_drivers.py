"""Every driver against the C++ drivers on the same function recorded in C++, and against closed
forms; array arguments of every kind numpy users pass."""

import numpy as np
import pytest
import scipy.sparse

import korvex
from conftest import TAYLOR_X, V, W, X, Y
from reference_functions import record, scalar_function, vector_function


def rosenbrock(x):
    return np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)


def rosenbrock_gradient(x):
    g = np.zeros_like(x)
    d = x[1:] - x[:-1] ** 2
    g[:-1] += -400.0 * x[:-1] * d - 2.0 * (1.0 - x[:-1])
    g[1:] += 200.0 * d
    return g


def rosenbrock_hessian(x):
    n = x.size
    h = np.zeros((n, n))
    for i in range(n - 1):
        h[i, i] += 1200.0 * x[i] ** 2 - 400.0 * x[i + 1] + 2.0
        h[i + 1, i + 1] += 200.0
        h[i, i + 1] = h[i + 1, i] = -400.0 * x[i]
    return h


def lower_triangle_triples(reference):
    return reference.reshape(-1, 3)


def test_scalar_drivers_match_the_cpp_drivers(tag, cpp_reference):
    record(tag, scalar_function, X)
    ref = cpp_reference
    np.testing.assert_allclose(korvex.function(tag, X), ref["function"], rtol=1e-13)
    np.testing.assert_allclose(korvex.gradient(tag, X), ref["gradient"], rtol=1e-13)
    np.testing.assert_allclose(korvex.hessian(tag, X), ref["hessian"].reshape(4, 4), rtol=1e-13)
    np.testing.assert_allclose(korvex.hess_vec(tag, X, V), ref["hess_vec"], rtol=1e-13)
    # The sparse Hessian holds both triangles of the C++ driver's lower one.
    triples = lower_triangle_triples(ref["sparse_hessian_lower"])
    expected = np.zeros((4, 4))
    for r, c, v in triples:
        expected[int(r), int(c)] = expected[int(c), int(r)] = v
    h = korvex.sparse_hessian(tag, X)
    assert isinstance(h, scipy.sparse.coo_matrix) and h.shape == (4, 4)
    off_diagonal = sum(1 for r, c, _ in triples if r != c)
    assert h.nnz == len(triples) + off_diagonal
    np.testing.assert_allclose(h.toarray(), expected, rtol=1e-13)


def test_vector_drivers_match_the_cpp_drivers(tag, cpp_reference):
    record(tag, vector_function, Y)
    ref = cpp_reference
    np.testing.assert_allclose(korvex.function(tag, Y), ref["vector_function"], rtol=1e-14)
    np.testing.assert_allclose(korvex.jacobian(tag, Y), ref["jacobian"].reshape(3, 3), rtol=1e-14)
    np.testing.assert_allclose(korvex.lagrange_hessian(tag, Y, W),
                               ref["lagrange_hessian"].reshape(3, 3), rtol=1e-13)
    j = korvex.sparse_jacobian(tag, Y)
    assert isinstance(j, scipy.sparse.coo_matrix) and j.shape == (3, 3)
    triples = ref["sparse_jacobian"].reshape(-1, 3)
    np.testing.assert_array_equal(j.row, triples[:, 0].astype(int))
    np.testing.assert_array_equal(j.col, triples[:, 1].astype(int))
    np.testing.assert_allclose(j.data, triples[:, 2], rtol=1e-14)
    np.testing.assert_allclose(korvex.taylor(tag, TAYLOR_X), ref["taylor"].reshape(3, 4),
                               rtol=1e-13)


@pytest.mark.parametrize("seed", [1, 2])
def test_rosenbrock_against_its_closed_form_away_from_the_recorded_point(tag, seed):
    rng = np.random.default_rng(seed)
    record(tag, rosenbrock, rng.uniform(-2, 2, 7))
    x = rng.uniform(-2, 2, 7)
    v = rng.normal(size=7)
    f = np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)
    np.testing.assert_allclose(korvex.function(tag, x), [f], rtol=1e-14)
    np.testing.assert_allclose(korvex.gradient(tag, x), rosenbrock_gradient(x), rtol=1e-13)
    h = rosenbrock_hessian(x)
    np.testing.assert_allclose(korvex.hessian(tag, x), h, rtol=1e-13)
    np.testing.assert_allclose(korvex.hess_vec(tag, x, v), h @ v, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(korvex.sparse_hessian(tag, x).toarray(), h, rtol=1e-13)
    np.testing.assert_allclose(korvex.jacobian(tag, x), [rosenbrock_gradient(x)], rtol=1e-13)
    np.testing.assert_allclose(korvex.lagrange_hessian(tag, x, [2.5]), 2.5 * h, rtol=1e-13)
    # The Hessian of the chain is tridiagonal: the sparse form stores exactly that band.
    assert korvex.sparse_hessian(tag, x).nnz == 7 + 2 * 6


def vector_jacobian(y):
    e, h = np.exp(y[0] - y[2]), np.hypot(y[1], y[2])
    return np.array([[y[1] * y[2], y[0] * y[2], y[0] * y[1]],
                     [np.cos(y[0]), 1.0 / y[2], -y[1] / y[2] ** 2],
                     [e * h, e * y[1] / h, -e * h + e * y[2] / h]])


def test_jacobians_against_the_closed_form(tag):
    record(tag, vector_function, Y)
    y = np.array([-0.3, 0.8, 1.9])
    np.testing.assert_allclose(korvex.jacobian(tag, y), vector_jacobian(y), rtol=1e-14)
    np.testing.assert_allclose(korvex.sparse_jacobian(tag, y).toarray(), vector_jacobian(y),
                               rtol=1e-14)
    u = np.array([1.0, -2.0, 0.5])
    korvex.function(tag, y, keep=True)
    np.testing.assert_allclose(korvex.reverse(tag, u), u @ vector_jacobian(y), rtol=1e-14)


def test_lagrange_hessian_is_the_hessian_of_the_weighted_sum(tag):
    record(tag, vector_function, Y)
    with korvex.recording(tag + 1000) as rec:
        y = rec.independent(Y)
        rec.dependent(np.dot(W, vector_function(y)))
    try:
        point = np.array([0.2, -1.1, 0.7])
        np.testing.assert_allclose(korvex.lagrange_hessian(tag, point, W),
                                   korvex.hessian(tag + 1000, point), rtol=1e-13)
    finally:
        korvex.remove_tape(tag + 1000)


def test_taylor_coefficients_of_a_known_series(tag):
    # exp(x0) * x1 along x0 = t, x1 = 1 + t is e^t (1 + t): coefficients 1/k! + 1/(k-1)!.
    record(tag, lambda x: [korvex.exp(x[0]) * x[1], x[0] * x[0]], [0.0, 1.0])
    d = 6
    X0 = np.zeros((2, d + 1))
    X0[0, 1] = 1.0
    X0[1, :2] = 1.0
    series = korvex.taylor(tag, X0)
    assert series.shape == (2, d + 1)
    factorial = np.cumprod([1.0] + list(range(1, d + 1)))
    expected = 1.0 / factorial
    expected[1:] += 1.0 / factorial[:-1]
    np.testing.assert_allclose(series[0], expected, rtol=1e-15)
    np.testing.assert_allclose(series[1], [0, 0, 1, 0, 0, 0, 0], atol=0)
    # Degree 0 is the function.
    np.testing.assert_allclose(korvex.taylor(tag, [[0.5], [2.0]])[:, 0],
                               korvex.function(tag, [0.5, 2.0]), rtol=0)


def test_tapestats(tag):
    record(tag, vector_function, Y)
    stats = korvex.tapestats(tag)
    assert stats["independents"] == 3 and stats["dependents"] == 3
    assert stats["operations"] > 0 and stats["recorded_operations"] >= stats["operations"]
    assert stats["comparisons"] == 0


@pytest.mark.parametrize("convert", [
    list,
    tuple,
    lambda x: np.asarray(x, dtype=np.float32),
    lambda x: np.repeat(x, 2)[::2],                   # not contiguous
    lambda x: np.asarray(x, dtype=object),            # floats in an object array
    lambda x: np.asarray(x).reshape(1, -1)[0, :],     # a view
])
def test_argument_forms_give_the_same_result(tag, convert):
    record(tag, rosenbrock, X)
    x = convert(X)
    expected = korvex.gradient(tag, np.array(x, dtype=np.float64))
    np.testing.assert_array_equal(korvex.gradient(tag, x), expected)
    np.testing.assert_allclose(expected, korvex.gradient(tag, X), rtol=1e-6)


def test_integer_and_fortran_order_arrays_are_converted(tag):
    record(tag, vector_function, Y)
    ints = np.array([1, 2, 3], dtype=np.int64)
    np.testing.assert_array_equal(korvex.jacobian(tag, ints), korvex.jacobian(tag, [1.0, 2.0, 3.0]))
    fortran = np.asfortranarray(TAYLOR_X)
    np.testing.assert_array_equal(korvex.taylor(tag, fortran), korvex.taylor(tag, TAYLOR_X))


def test_results_are_fresh_arrays_the_caller_owns(tag):
    record(tag, rosenbrock, X)
    g = korvex.gradient(tag, X)
    g[:] = 0.0
    assert np.all(korvex.gradient(tag, X) != 0.0)
    assert korvex.hessian(tag, X).flags["C_CONTIGUOUS"]


def test_nan_inputs_pass_through(tag):
    record(tag, rosenbrock, X)
    x = X.copy()
    x[1] = np.nan
    g = korvex.gradient(tag, x)
    assert np.isnan(g[0]) and np.isnan(g[1]) and np.isnan(korvex.function(tag, x)[0])
    assert np.isfinite(g[3])  # only the terms with x[1] see it


def test_products_and_the_sparse_lagrangian_against_the_dense_drivers(tag):
    record(tag, vector_function, Y)
    y = np.array([-0.3, 0.8, 1.9])
    v = np.array([0.5, -1.0, 2.0])
    u = np.array([1.0, 0.25, -3.0])
    J = vector_jacobian(y)
    np.testing.assert_allclose(korvex.jac_vec(tag, y, v), J @ v, rtol=1e-14)
    np.testing.assert_allclose(korvex.vec_jac(tag, y, u), u @ J, rtol=1e-14)
    H = korvex.lagrange_hessian(tag, y, W)
    np.testing.assert_allclose(korvex.lagrange_hess_vec(tag, y, W, v), H @ v, rtol=1e-13)
    S = korvex.sparse_lagrange_hessian(tag, y, W)
    assert isinstance(S, scipy.sparse.coo_matrix) and S.shape == (3, 3)
    np.testing.assert_allclose(S.toarray(), H, rtol=1e-14)


def test_scipy_constrained_minimisation_with_the_lagrangian_hessian():
    from scipy.optimize import NonlinearConstraint, minimize

    objective = korvex.Function(rosenbrock, [0.5, 0.0])
    disc = korvex.Function(lambda x: [x[0] ** 2 + x[1] ** 2], [0.5, 0.0])
    constraint = NonlinearConstraint(disc.value, -np.inf, 1.0, jac=disc.jacobian,
                                     hess=disc.sparse_lagrange_hessian)
    result = minimize(objective.value, [0.5, 0.0], method="trust-constr", jac=objective.gradient,
                      hess=objective.sparse_hessian, constraints=[constraint],
                      options={"gtol": 1e-10, "xtol": 1e-12})
    x = result.x
    # At the solution on the circle, the gradient is a negative multiple of the circle's normal.
    # (the interior-point method stops within about 1e-7 of the boundary)
    assert np.hypot(*x) == pytest.approx(1.0, abs=1e-6)
    g = rosenbrock_gradient(x)
    assert abs(g[0] * x[1] - g[1] * x[0]) < 1e-5 and g @ x < 0
    np.testing.assert_allclose(x, [0.7864, 0.6177], atol=1e-4)  # scipy's tutorial answer


def test_drivers_at_many_points_are_the_one_point_drivers_bit_for_bit(tag):
    rng = np.random.default_rng(3)
    points = rng.uniform(0.5, 1.5, (37, 3))
    record(tag, vector_function, Y)
    values = korvex.function_points(tag, points)
    jacobians = korvex.jacobian_points(tag, points)
    assert values.shape == (37, 3) and jacobians.shape == (37, 3, 3)
    for p, x in enumerate(points):
        np.testing.assert_array_equal(values[p], korvex.function(tag, x))
        np.testing.assert_array_equal(jacobians[p], korvex.jacobian(tag, x))
    np.testing.assert_allclose(jacobians[5], vector_jacobian(points[5]), rtol=1e-14)
    korvex.remove_tape(tag)
    points = rng.uniform(-2, 2, (20, 7))
    record(tag, rosenbrock, points[0])
    gradients = korvex.gradient_points(tag, points)
    assert gradients.shape == (20, 7)
    for p, x in enumerate(points):
        np.testing.assert_array_equal(gradients[p], korvex.gradient(tag, x))
        np.testing.assert_allclose(gradients[p], rosenbrock_gradient(x), rtol=1e-13)
    assert korvex.function_points(tag, np.zeros((0, 7))).shape == (0, 1)


def test_drivers_at_many_points_count_the_points_on_another_branch(tag):
    record(tag, lambda x: x[0] * x[0] if x[0] > 0 else -x[0], [1.0])
    points = np.array([[1.0], [-1.0], [2.0], [-3.0]])
    with pytest.raises(korvex.BranchChanged, match="at 2 of the points") as raised:
        korvex.gradient_points(tag, points)
    assert raised.value.changed == 2
    with pytest.warns(korvex.BranchWarning):
        g = korvex.gradient_points(tag, points, check_branches=False)
    np.testing.assert_array_equal(g[:, 0], 2 * points[:, 0])  # the recorded branch everywhere
