"""The two functions of cpp_reference.cpp, written the same way in Python, operation by operation."""

import korvex


def scalar_function(x):
    f = 0.0
    for i in range(3):
        d = x[i + 1] - x[i] * x[i]
        f = f + 100.0 * d * d + (1.0 - x[i]) * (1.0 - x[i])
    f = (f + korvex.sin(x[0]) * korvex.exp(0.5 * x[3]) + korvex.log(1.0 + x[1] * x[1])
         + korvex.sqrt(x[2] * x[2] + 1.0) / (2.0 + korvex.cos(x[3])) + korvex.atan2(x[0], x[1])
         + korvex.pow(x[2], 3.0) / 7.0 + korvex.tanh(x[1] - x[3]))
    return f


def vector_function(y):
    return [y[0] * y[1] * y[2], korvex.sin(y[0]) + y[1] / y[2],
            korvex.exp(y[0] - y[2]) * korvex.hypot(y[1], y[2])]


def record(tag, fn, x0, keep=False):
    with korvex.recording(tag, keep=keep) as rec:
        rec.dependent(fn(rec.independent(x0)))
