"""Minimises the chained Rosenbrock function with scipy's trust-constr method, given korvex's
exact gradient and sparse Hessian.

    python3 scipy_rosenbrock.py [n]
"""

import sys

import numpy as np
from scipy.optimize import minimize

import korvex


def rosenbrock(x):
    return np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)


def solve(n):
    x0 = np.full(n, 0.5)
    f = korvex.Function(rosenbrock, x0)  # recorded once, at x0: the function has no branches
    return minimize(f.value, x0, method="trust-constr", jac=f.gradient, hess=f.sparse_hessian,
                    options={"gtol": 1e-10, "xtol": 1e-14, "maxiter": 2000})


if __name__ == "__main__":
    result = solve(int(sys.argv[1]) if len(sys.argv) > 1 else 1000)
    print(f"iterations: {result.nit}, f = {result.fun:.3e}, "
          f"|gradient| = {np.linalg.norm(result.grad):.3e}, "
          f"max |x - 1| = {np.max(np.abs(result.x - 1.0)):.3e}")
