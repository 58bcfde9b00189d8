"""korvex.Function: records under a reserved tag, evaluates like the drivers, frees its tag."""

import gc

import numpy as np
import pytest

import korvex
from reference_functions import scalar_function, vector_function
from conftest import X, Y


def test_function_methods_are_the_drivers_on_its_tape(tag):
    f = korvex.Function(scalar_function, X)
    assert f.tag < 0 and (f.n, f.m) == (4, 1)
    with korvex.recording(tag) as rec:
        rec.dependent(scalar_function(rec.independent(X)))
    x = X + 0.1
    v = np.array([1.0, 2.0, -1.0, 0.5])
    value = f.value(x)
    assert isinstance(value, float) and value == korvex.function(tag, x)[0]
    np.testing.assert_array_equal(f.gradient(x), korvex.gradient(tag, x))
    np.testing.assert_array_equal(f.hessian(x), korvex.hessian(tag, x))
    np.testing.assert_array_equal(f.hess_vec(x, v), korvex.hess_vec(tag, x, v))
    np.testing.assert_array_equal(f.sparse_hessian(x).toarray(), korvex.hessian(tag, x))
    np.testing.assert_array_equal(f.jacobian(x), [korvex.gradient(tag, x)])


def test_vector_function(tag):
    F = korvex.Function(vector_function, Y)
    assert F.m == 3
    assert F.value(Y).shape == (3,)
    np.testing.assert_allclose(F.value(Y), [Y[0] * Y[1] * Y[2], np.sin(Y[0]) + Y[1] / Y[2],
                                            np.exp(Y[0] - Y[2]) * np.hypot(Y[1], Y[2])])
    np.testing.assert_array_equal(F.sparse_jacobian(Y).toarray(), F.jacobian(Y))
    w = np.array([1.0, 2.0, 3.0])
    np.testing.assert_allclose(F.lagrange_hessian(Y, w), sum(
        wi * korvex.Function(lambda y, i=i: vector_function(y)[i], Y).hessian(Y)
        for i, wi in enumerate(w)), rtol=1e-14)
    np.testing.assert_array_equal(F.taylor(np.c_[Y, np.ones(3)])[:, 0], F.value(Y))
    v = np.array([0.5, 1.0, -1.0])
    np.testing.assert_allclose(F.jac_vec(Y, v), F.jacobian(Y) @ v, rtol=1e-14)
    np.testing.assert_allclose(F.vec_jac(Y, w), w @ F.jacobian(Y), rtol=1e-14)
    np.testing.assert_allclose(F.lagrange_hess_vec(Y, w, v), F.lagrange_hessian(Y, w) @ v,
                               rtol=1e-13)
    np.testing.assert_allclose(F.sparse_lagrange_hessian(Y, w).toarray(),
                               F.lagrange_hessian(Y, w), rtol=1e-14)


def test_functions_release_their_tags_when_collected():
    f = korvex.Function(lambda x: x[0] * x[1], [1.0, 2.0])
    t = f.tag
    g = korvex.Function(lambda x: x[0], [1.0])
    assert g.tag != t
    del f
    gc.collect()
    with pytest.raises(korvex.TapeNotFound):
        korvex.gradient(t, [1.0, 2.0])
    assert g.value([3.0]) == 3.0


def test_a_function_that_raises_leaves_no_tag_behind(monkeypatch):
    reserved = []

    def reserve():
        reserved.append(korvex._korvex.reserve_tag())
        return reserved[-1]

    monkeypatch.setattr(korvex, "reserve_tag", reserve)
    with pytest.raises(ZeroDivisionError):
        korvex.Function(lambda x: x[0] + 1 / 0, [1.0])
    assert len(reserved) == 1
    with pytest.raises(korvex.ArgumentError):  # no longer reserved
        korvex.release_tag(reserved[0])


def test_branch_policy_applies_to_functions():
    f = korvex.Function(lambda x: x[0] if x[0] > 0 else -x[0], [1.0])
    with pytest.raises(korvex.BranchChanged):
        f.gradient([-1.0])
    with pytest.warns(korvex.BranchWarning):
        assert f.gradient([-1.0], check_branches=False)[0] == 1.0


def test_functions_pickle_through_their_tapes():
    # Another process would load the same bytes; pickle.loads here does what it would do there.
    import pickle

    for fn, x0 in ((scalar_function, X), (vector_function, Y)):
        f = korvex.Function(fn, x0)
        g = pickle.loads(pickle.dumps(f))
        assert g.tag != f.tag and (g.n, g.m) == (f.n, f.m)
        assert korvex.serialize_tape(g.tag) == korvex.serialize_tape(f.tag)
        x = np.asarray(x0) + 0.1
        np.testing.assert_array_equal(g.value(x), f.value(x))
        np.testing.assert_array_equal(g.jacobian(x), f.jacobian(x))
        np.testing.assert_array_equal(g.sparse_jacobian(x).toarray(),
                                      f.sparse_jacobian(x).toarray())
    damaged = bytearray(korvex.serialize_tape(f.tag))
    damaged[200] ^= 1
    with pytest.raises(korvex.Error, match="checksum"):
        korvex.deserialize_tape(f.tag, bytes(damaged))
    np.testing.assert_array_equal(f.value(x), g.value(x))
