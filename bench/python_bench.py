#!/usr/bin/env python3
"""The korvex Python package beside the C++ library, on the same tapes.

  1. Driver call overhead: korvex.gradient from Python against the C++ gradient driver called in a
     C++ loop (korvex._korvex._time_gradient) on the same tape, chained Rosenbrock n = 10 and 10^4.
  2. Recording cost per recorded operation, chained Rosenbrock n = 10^4, written with numpy
     slicing on arrays of actives and with a Python loop.
  3. scipy.optimize.minimize on chained Rosenbrock n = 10^3 from x = 0.5: trust-constr with
     korvex's gradient and sparse Hessian against BFGS with finite-difference gradients (at most
     --bfgs-iterations iterations).

Run with the package importable, pinned to one core, e.g.
    PYTHONPATH=build-rel/python taskset -c 11 /usr/bin/python3 bench/python_bench.py
Each timing is the best of several repeats; --quick shortens everything (a smoke run).
"""

import argparse
import time
import timeit

import numpy as np
from scipy.optimize import minimize

import korvex
from korvex import _korvex


def rosenbrock_slicing(x):
    return np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)


def rosenbrock_loop(x):
    s = 0.0
    for i in range(len(x) - 1):
        d = x[i + 1] - x[i] * x[i]
        e = 1.0 - x[i]
        s = s + 100.0 * d * d + e * e
    return s


def record(tag, fn, x0):
    with korvex.recording(tag) as rec:
        rec.dependent(fn(rec.independent(x0)))


def best_per_call(fn, calls, repeats):
    return min(timeit.repeat(fn, number=calls, repeat=repeats)) / calls


def driver_overhead(quick):
    print("driver call: korvex.gradient from Python vs the C++ gradient driver, same tape")
    print(f"  {'n':>6} {'python us':>10} {'c++ us':>10} {'extra us':>9} {'ratio':>6}")
    for n, calls in ((10, 100000), (10000, 1000)):
        if quick:
            calls //= 100
        tag = 1
        x = np.linspace(-1.0, 1.0, n)
        record(tag, rosenbrock_slicing, x)
        python = cpp = float("inf")
        for _ in range(7):  # alternate, so that drift of the machine hits both alike
            python = min(python, best_per_call(lambda: korvex.gradient(tag, x), calls, 1))
            cpp = min(cpp, _korvex._time_gradient(tag, x, calls))
        print(f"  {n:>6} {python * 1e6:>10.3f} {cpp * 1e6:>10.3f} {(python - cpp) * 1e6:>9.3f} "
              f"{python / cpp:>6.3f}")
        korvex.remove_tape(tag)


def recording_cost(quick):
    n = 1000 if quick else 10000
    repeats = 3 if quick else 7
    print(f"recording chained Rosenbrock n = {n}: ns per recorded operation, and the time beside "
          "the same code on floats")
    x0 = np.linspace(-1.0, 1.0, n)
    for name, fn in (("numpy slicing", rosenbrock_slicing), ("python loop", rosenbrock_loop)):
        best = plain = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            record(2, fn, x0)
            best = min(best, time.perf_counter() - start)
            start = time.perf_counter()
            fn(x0)
            plain = min(plain, time.perf_counter() - start)
        operations = korvex.tapestats(2)["recorded_operations"]
        print(f"  {name:<14} {best * 1e3:8.2f} ms  {operations} operations  "
              f"{best / operations * 1e9:7.1f} ns/operation  floats {plain * 1e3:8.3f} ms  "
              f"ratio {best / plain:6.1f}")
    korvex.remove_tape(2)


def optimisers(quick, bfgs_iterations):
    n = 100 if quick else 1000
    x0 = np.full(n, 0.5)
    f = korvex.Function(rosenbrock_slicing, x0)
    print(f"scipy.optimize.minimize, chained Rosenbrock n = {n} from x = 0.5 "
          "(|gradient| by korvex at the result)")
    runs = (
        ("trust-constr, korvex gradient + sparse Hessian",
         lambda: minimize(f.value, x0, method="trust-constr", jac=f.gradient,
                          hess=f.sparse_hessian, options={"gtol": 1e-10, "xtol": 1e-14,
                                                          "maxiter": 2000})),
        ("BFGS, finite-difference gradients",
         lambda: minimize(lambda x: float(rosenbrock_slicing(x)), x0, method="BFGS",
                          options={"gtol": 1e-8, "maxiter": bfgs_iterations})),
    )
    for name, run in runs:
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        print(f"  {name:<48} {result.nit:6d} iterations {result.nfev:8d} evaluations "
              f"{elapsed:8.2f} s  |gradient| {np.linalg.norm(f.gradient(result.x)):.2e}  "
              f"({result.message})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    # scipy's BFGS updates a dense n x n inverse Hessian with matrix products: at n = 1000 an
    # iteration costs about half a second beside the 1001 evaluations of its gradient.
    parser.add_argument("--bfgs-iterations", type=int, default=100,
                        help="iteration limit of the BFGS run (default 100)")
    args = parser.parse_args()
    driver_overhead(args.quick)
    recording_cost(args.quick)
    optimisers(args.quick, args.bfgs_iterations)


if __name__ == "__main__":
    main()
