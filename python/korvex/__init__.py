"""korvex: automatic differentiation by operator overloading, from Python.

Record a function once on a tape, then evaluate it and its derivatives at any point with the
drivers, which take and return numpy arrays:

    import numpy as np, korvex
    with korvex.recording(1) as rec:
        x = rec.independent([1.0, 2.0, 3.0])
        rec.dependent(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2))
    korvex.gradient(1, [1.5, 1.0, 0.5])        # ndarray (3,)
    korvex.sparse_hessian(1, [1.5, 1.0, 0.5])  # scipy.sparse.coo_matrix (3, 3)

korvex.Function(fn, x0) records fn under a tag of its own and offers the same drivers as methods.
Drivers release the GIL while they run, so Python threads evaluate one tape in parallel.
"""

import weakref

import numpy as np

from . import _korvex
from ._korvex import (  # noqa: F401 (re-exported)
    ArgumentError,
    BranchChanged,
    BranchWarning,
    DimensionError,
    Error,
    RecordingError,
    SweepOrderError,
    TapeNotFound,
    __version__,
    adouble,
    deserialize_tape,
    function,
    function_points,
    gradient,
    gradient_points,
    hess_vec,
    hessian,
    jac_vec,
    jacobian,
    jacobian_points,
    lagrange_hess_vec,
    lagrange_hessian,
    recording,
    release_tag,
    remove_tape,
    reserve_tag,
    reverse,
    serialize_tape,
    sparse_hessian,
    sparse_jacobian,
    sparse_lagrange_hessian,
    tapestats,
    taylor,
    vec_jac,
)


def _elementwise(name, nin, doc):
    """The function `name` of _korvex.scalar, applied elementwise to arrays and sequences."""
    scalar = getattr(_korvex.scalar, name)
    each = np.frompyfunc(scalar, nin, 1)

    def apply(*args):
        try:
            return scalar(*args)  # the common case first: actives and numbers
        except TypeError:
            if not any(isinstance(a, (np.ndarray, list, tuple)) for a in args):
                raise
        arrays = [np.asarray(a) for a in args]
        result = each(*arrays)
        # Numbers in give numbers out; anything with an active stays an object array.
        if all(a.dtype != object for a in arrays):
            return np.asarray(result, dtype=float)
        return result

    apply.__name__ = apply.__qualname__ = name
    apply.__doc__ = doc
    return apply


_UNARY = {
    "exp": "e**x", "log": "the natural logarithm", "sqrt": "the square root",
    "sin": "the sine", "cos": "the cosine", "tan": "the tangent", "asin": "the arc sine",
    "acos": "the arc cosine", "atan": "the arc tangent", "sinh": "the hyperbolic sine",
    "cosh": "the hyperbolic cosine", "tanh": "the hyperbolic tangent",
    "asinh": "the inverse hyperbolic sine", "acosh": "the inverse hyperbolic cosine",
    "atanh": "the inverse hyperbolic tangent", "log10": "the base-10 logarithm",
    "log1p": "log(1 + x)", "expm1": "exp(x) - 1", "cbrt": "the cube root",
    "erf": "the error function", "erfc": "the complementary error function",
    "floor": "the integer below x, with derivative 0",
    "ceil": "the integer above x, with derivative 0", "fabs": "the absolute value",
    "exp2": "2**x", "log2": "the base-2 logarithm",
}
_BINARY = {
    "atan2": "atan2(a, b): the angle of the point (b, a)",
    "hypot": "hypot(a, b): sqrt(a**2 + b**2) without overflow",
    "pow": "pow(a, b): a**b",
    "fmax": "fmax(a, b): the larger of a and b, with the derivatives of (a + b + |a - b|) / 2",
    "fmin": "fmin(a, b): the smaller of a and b, with the derivatives of (a + b - |a - b|) / 2",
}
for _name, _what in _UNARY.items():
    globals()[_name] = _elementwise(
        _name, 1,
        f"{_name}(x): {_what}, recorded where x is an active. x may be a korvex.adouble, a real "
        "number (the result is a float) or an array or sequence of them (elementwise).")
for _name, _what in _BINARY.items():
    globals()[_name] = _elementwise(
        _name, 2,
        f"{_what}; recorded where an argument is an active. Arguments may be korvex.adouble, "
        "real numbers, or arrays or sequences of them (elementwise, broadcast).")
condassign = _elementwise(
    "condassign", 3,
    "condassign(c, a, b): a where c > 0, else b (c = 0 and NaN choose b): a branch without "
    "control flow. Recorded, the choice is made again from the value of c wherever the tape is "
    "evaluated, and derivatives flow from the chosen argument only. A condition that is a number "
    "fixes the choice. Elementwise on arrays.")
del _name, _what


class Function:
    """Function(fn, x0): fn recorded at x0 under a tag reserved for it.

    fn takes a 1-D object array of korvex.adouble (shape (n,), n = len(x0)) and returns an adouble
    (a scalar function) or a sequence or array of them (m values). The tag is released, and its
    tape freed, when the Function is collected. value(x) returns a float for a scalar function and
    an ndarray (m,) otherwise; the other methods return what the drivers of the same names return.
    Every method takes check_branches=True, as the drivers do: the tape describes fn on the branch
    taken at x0, and a point where a recorded comparison comes out otherwise raises
    korvex.BranchChanged.
    """

    def __init__(self, fn, x0):
        x0 = np.asarray(x0, dtype=float)
        if x0.ndim != 1:
            raise DimensionError(f"Function: x0 must have 1 dimension, got shape {x0.shape}")
        tag = reserve_tag()
        try:
            with recording(tag) as rec:
                y = fn(rec.independent(x0))
                rec.dependent(y)
        except BaseException:
            release_tag(tag)
            raise
        self._scalar = isinstance(y, adouble) or np.ndim(y) == 0
        self.tag = tag
        self.n = x0.size
        self.m = tapestats(tag)["dependents"]
        self._finalizer = weakref.finalize(self, release_tag, tag)

    def __repr__(self):
        return f"<korvex.Function on tape {self.tag}: R^{self.n} -> R^{self.m}>"

    def __reduce__(self):
        # Pickled as its tape's bytes (serialize_tape): unpickling loads them under a new tag.
        return (_function_from_tape, (serialize_tape(self.tag), self.n, self._scalar))

    def value(self, x, *, check_branches=True):
        """value(x) -> float (scalar function) or ndarray (m,): fn at x, shape (n,)."""
        y = function(self.tag, x, check_branches=check_branches)
        return float(y[0]) if self._scalar else y

    def gradient(self, x, *, check_branches=True):
        """gradient(x) -> ndarray (n,) of a scalar function."""
        return gradient(self.tag, x, check_branches=check_branches)

    def jacobian(self, x, *, check_branches=True):
        """jacobian(x) -> ndarray (m, n)."""
        return jacobian(self.tag, x, check_branches=check_branches)

    def hessian(self, x, *, check_branches=True):
        """hessian(x) -> ndarray (n, n), full and symmetric, of a scalar function."""
        return hessian(self.tag, x, check_branches=check_branches)

    def hess_vec(self, x, v, *, check_branches=True):
        """hess_vec(x, v) -> ndarray (n,): the Hessian of a scalar function at x times v."""
        return hess_vec(self.tag, x, v, check_branches=check_branches)

    def lagrange_hessian(self, x, w, *, check_branches=True):
        """lagrange_hessian(x, w) -> ndarray (n, n): sum_i w[i] * Hessian(F_i) at x."""
        return lagrange_hessian(self.tag, x, w, check_branches=check_branches)

    def jac_vec(self, x, v, *, check_branches=True):
        """jac_vec(x, v) -> ndarray (m,): the Jacobian at x times v."""
        return jac_vec(self.tag, x, v, check_branches=check_branches)

    def vec_jac(self, x, u, *, check_branches=True):
        """vec_jac(x, u) -> ndarray (n,): u times the Jacobian at x."""
        return vec_jac(self.tag, x, u, check_branches=check_branches)

    def lagrange_hess_vec(self, x, w, v, *, check_branches=True):
        """lagrange_hess_vec(x, w, v) -> ndarray (n,): sum_i w[i] * Hessian(F_i) at x, times v."""
        return lagrange_hess_vec(self.tag, x, w, v, check_branches=check_branches)

    def sparse_lagrange_hessian(self, x, w, *, check_branches=True):
        """sparse_lagrange_hessian(x, w) -> scipy.sparse.coo_matrix (n, n), full and symmetric."""
        return sparse_lagrange_hessian(self.tag, x, w, check_branches=check_branches)

    def sparse_jacobian(self, x, *, check_branches=True):
        """sparse_jacobian(x) -> scipy.sparse.coo_matrix (m, n)."""
        return sparse_jacobian(self.tag, x, check_branches=check_branches)

    def sparse_hessian(self, x, *, check_branches=True):
        """sparse_hessian(x) -> scipy.sparse.coo_matrix (n, n), full and symmetric."""
        return sparse_hessian(self.tag, x, check_branches=check_branches)

    def taylor(self, X, *, check_branches=True):
        """taylor(X) -> ndarray (m, d + 1) for input coefficients X of shape (n, d + 1)."""
        return taylor(self.tag, X, check_branches=check_branches)


def _function_from_tape(tape, n, scalar):
    """The Function that a pickle of one holds: its tape loaded under a newly reserved tag."""
    f = Function.__new__(Function)
    tag = reserve_tag()
    try:
        deserialize_tape(tag, tape)
    except BaseException:
        release_tag(tag)
        raise
    f._scalar = scalar
    f.tag = tag
    f.n = n
    f.m = tapestats(tag)["dependents"]
    f._finalizer = weakref.finalize(f, release_tag, tag)
    return f
