#!/usr/bin/python3
"""Writes the reference table of function_accuracy_test.cpp: for each elementary function and
point x (a double, so exact in mpmath), f(x), f'(x), f''(x) and f'''(x) to 36 significant digits.

The derivatives are closed forms evaluated at 120 digits; where the point is far enough from a
singularity for numerical differentiation, they are also checked against mpmath's own diff, so a
mistake in a closed form stops the script instead of ending up in the table.

Run it with Debian's python3-mpmath; it rewrites the table in the test in place (with --print
it writes the table to standard output instead):
    /usr/bin/python3 tests/library/reference/function_references.py
"""
import pathlib
import sys

import mpmath
from mpmath import mp, mpf

mp.dps = 120
DIGITS = 36


def ln10():
    return mp.log(10)


def ln2():
    return mp.log(2)


def real_cbrt(x):
    """The real cube root (mpmath's cbrt is the principal, complex one for x < 0)."""
    return mp.sign(x) * mp.cbrt(abs(x))


# name: (f, [f', f'', f'''] as functions of x)
FUNCTIONS = {
    "exp": (mp.exp, [mp.exp, mp.exp, mp.exp]),
    "expm1": (mp.expm1, [mp.exp, mp.exp, mp.exp]),
    "log": (mp.log, [lambda x: 1 / x, lambda x: -1 / x**2, lambda x: 2 / x**3]),
    "log10": (lambda x: mp.log(x) / ln10(),
              [lambda x: 1 / (x * ln10()), lambda x: -1 / (x**2 * ln10()),
               lambda x: 2 / (x**3 * ln10())]),
    "exp2": (lambda x: mpf(2)**x,
             [lambda x: ln2() * mpf(2)**x, lambda x: ln2()**2 * mpf(2)**x,
              lambda x: ln2()**3 * mpf(2)**x]),
    "log2": (lambda x: mp.log(x) / ln2(),
             [lambda x: 1 / (x * ln2()), lambda x: -1 / (x**2 * ln2()),
              lambda x: 2 / (x**3 * ln2())]),
    "log1p": (mp.log1p, [lambda x: 1 / (1 + x), lambda x: -1 / (1 + x)**2,
                         lambda x: 2 / (1 + x)**3]),
    "sqrt": (mp.sqrt, [lambda x: x**mpf(-0.5) / 2, lambda x: -x**mpf(-1.5) / 4,
                       lambda x: 3 * x**mpf(-2.5) / 8]),
    "cbrt": (real_cbrt, [lambda x: real_cbrt(x)**-2 / 3, lambda x: -2 * real_cbrt(x)**-5 / 9,
                         lambda x: 10 * real_cbrt(x)**-8 / 27]),
    "sin": (mp.sin, [mp.cos, lambda x: -mp.sin(x), lambda x: -mp.cos(x)]),
    "cos": (mp.cos, [lambda x: -mp.sin(x), lambda x: -mp.cos(x), mp.sin]),
    "tan": (mp.tan, [lambda x: mp.sec(x)**2, lambda x: 2 * mp.tan(x) * mp.sec(x)**2,
                     lambda x: 2 * mp.sec(x)**4 + 4 * mp.tan(x)**2 * mp.sec(x)**2]),
    "asin": (mp.asin, [lambda x: (1 - x**2)**mpf(-0.5), lambda x: x * (1 - x**2)**mpf(-1.5),
                       lambda x: (1 + 2 * x**2) * (1 - x**2)**mpf(-2.5)]),
    "acos": (mp.acos, [lambda x: -(1 - x**2)**mpf(-0.5), lambda x: -x * (1 - x**2)**mpf(-1.5),
                       lambda x: -(1 + 2 * x**2) * (1 - x**2)**mpf(-2.5)]),
    "atan": (mp.atan, [lambda x: 1 / (1 + x**2), lambda x: -2 * x / (1 + x**2)**2,
                       lambda x: (6 * x**2 - 2) / (1 + x**2)**3]),
    "sinh": (mp.sinh, [mp.cosh, mp.sinh, mp.cosh]),
    "cosh": (mp.cosh, [mp.sinh, mp.cosh, mp.sinh]),
    "tanh": (mp.tanh, [lambda x: mp.sech(x)**2, lambda x: -2 * mp.tanh(x) * mp.sech(x)**2,
                       lambda x: 4 * mp.tanh(x)**2 * mp.sech(x)**2 - 2 * mp.sech(x)**4]),
    "asinh": (mp.asinh, [lambda x: (1 + x**2)**mpf(-0.5), lambda x: -x * (1 + x**2)**mpf(-1.5),
                         lambda x: (2 * x**2 - 1) * (1 + x**2)**mpf(-2.5)]),
    "acosh": (mp.acosh, [lambda x: (x**2 - 1)**mpf(-0.5), lambda x: -x * (x**2 - 1)**mpf(-1.5),
                         lambda x: (2 * x**2 + 1) * (x**2 - 1)**mpf(-2.5)]),
    "atanh": (mp.atanh, [lambda x: 1 / (1 - x**2), lambda x: 2 * x / (1 - x**2)**2,
                         lambda x: (2 + 6 * x**2) / (1 - x**2)**3]),
    "erf": (mp.erf, [lambda x: 2 / mp.sqrt(mp.pi) * mp.exp(-x**2),
                     lambda x: -4 * x / mp.sqrt(mp.pi) * mp.exp(-x**2),
                     lambda x: (8 * x**2 - 4) / mp.sqrt(mp.pi) * mp.exp(-x**2)]),
    "erfc": (mp.erfc, [lambda x: -2 / mp.sqrt(mp.pi) * mp.exp(-x**2),
                       lambda x: 4 * x / mp.sqrt(mp.pi) * mp.exp(-x**2),
                       lambda x: -(8 * x**2 - 4) / mp.sqrt(mp.pi) * mp.exp(-x**2)]),
}

# The points: the middle of each domain, its tails, and where the edges or a rounded value
# (expm1 near -1, tanh near +-1, erfc beyond 26) would cost a derivative its digits.
POINTS = {
    "exp": [-700.0, -20.0, 0.0, 1e-10, 3.5, 700.0],
    "expm1": [-745.0, -100.0, -40.0, -37.0, -30.0, -20.0, -1.0, -1e-05, -1e-300, 1e-10, 0.5,
              30.0, 700.0],
    "log": [1e-300, 0.001, 0.999999999, 1.0, 1e+300],
    "log10": [1e-300, 0.5, 1.0, 1e+300],
    "exp2": [-1000.0, -20.0, 0.0, 1e-10, 3.5, 1000.0],
    "log2": [1e-300, 0.5, 1.0, 3.0, 1e+300],
    "log1p": [-0.9999999999, -0.5, -1e-10, 0.0, 1e-300, 1e-08, 1.0, 10000000000.0, 1e+300],
    "sqrt": [1e-300, 1e-10, 2.0, 1e+300],
    "cbrt": [-1e+300, -8.0, 1e-300, 0.001, 27.0, 1e+300],
    "sin": [-1000000.0, -1e-08, 0.5, 1.5707963267948966, 3.141592653589793, 1e+22],
    "cos": [-1000000.0, 1e-08, 0.5, 1.5707963267948966, 3.141592653589793, 1e+22],
    "tan": [-1.5707963, -1e-08, 0.5, 1.5707963267948966, 1e+22],
    "asin": [-0.9999999999999999, -0.5, 1e-10, 0.5, 0.999999, 0.9999999999999999],
    "acos": [-0.9999999999999999, -0.5, 1e-10, 0.5, 0.999999, 0.9999999999999999],
    "atan": [-1e+150, -1e+10, -1.0, 1e-10, 0.5, 1e+10, 1e+150],
    "sinh": [-710.0, -30.0, -1e-08, 0.0, 1e-08, 1.0, 20.0, 710.0],
    "cosh": [-710.0, -30.0, -1e-08, 0.0, 1e-08, 1.0, 20.0, 710.0],
    "tanh": [-370.0, -20.0, -19.0625, -1e-08, 0.0, 0.3, 1.0, 10.0, 18.0, 20.0, 300.0, 360.0, 370.0],
    "asinh": [-1e+300, -1e+10, -1.0, 1e-10, 0.5, 1e+150, 1e+300],
    "acosh": [1.0000000000000002, 1.0000001, 1.5, 2.0, 10.0, 100000000.0, 1e+150, 1e+300],
    "atanh": [-0.9999999999999999, -0.999999999, -0.5, -1e-10, 0.0, 1e-10, 0.5, 0.9999,
              0.9999999999999999],
    "erf": [-6.0, -2.0, 0.0, 1e-08, 0.5, 3.0, 3.3, 5.7],
    "erfc": [-6.0, -1.0, 0.0, 0.5, 1.0, 5.0, 5.7, 10.0, 20.0, 25.3, 26.0],
}


def number(value):
    """A decimal literal with DIGITS significant digits ('0' for zero)."""
    if value == 0:
        return "0"
    return mpmath.nstr(value, DIGITS, min_fixed=1, max_fixed=0)


def check_closed_forms(name, f, derivatives, x):
    """The closed forms against numerical differentiation, where the point allows it."""
    if abs(x) > 1e6 or abs(x) < 1e-6 or name in ("asin", "acos", "atanh", "acosh") and \
            (abs(abs(x) - 1) < 1e-3):
        return
    for order, derivative in enumerate(derivatives, start=1):
        closed = derivative(x)
        numeric = mp.diff(f, x, order)
        scale = max(abs(closed), mpf(10)**-60)
        if abs(closed - numeric) > scale * mpf(10)**-40:
            sys.exit(f"{name}: derivative {order} at {x!r} disagrees: {closed} vs {numeric}")


TEST = pathlib.Path(__file__).resolve().parent.parent / "function_accuracy_test.cpp"
BEGIN = "const Reference references[] = {\n"
END = "};\n// clang-format on"


def table():
    lines = ["    // Generated by tests/library/reference/function_references.py: x, f, f', f'', f'''."]
    for name, (f, derivatives) in FUNCTIONS.items():
        for point in POINTS[name]:
            x = mpf(point)  # exact: point is a double
            check_closed_forms(name, f, derivatives, x)
            values = [f(x)] + [derivative(x) for derivative in derivatives]
            fields = ", ".join(f'"{number(v)}"' for v in values)
            lines.append(f'    {{"{name}", {point!r}, {{{fields}}}}},')
    return "\n".join(lines) + "\n"


def main():
    if "--print" in sys.argv[1:]:
        sys.stdout.write(table())
        return
    source = TEST.read_text()
    start = source.index(BEGIN) + len(BEGIN)
    end = source.index(END)
    TEST.write_text(source[:start] + table() + source[end:])


if __name__ == "__main__":
    main()
