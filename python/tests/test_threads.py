"""Python threads on one tape at once (the drivers release the GIL), and threads that record tapes
of their own at the same time."""

import threading

import numpy as np

import korvex
from reference_functions import record, scalar_function


def run_threads(count, work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except BaseException as e:  # reported in the main thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def test_threads_run_every_driver_on_one_tape(tag):
    n = 200
    record(tag, lambda x: np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2)
           + np.sum(np.sin(x)), np.full(n, 0.5))
    rng = np.random.default_rng(7)
    points = rng.uniform(-1, 1, (8, n))
    v = rng.normal(size=n)
    expected = [(korvex.gradient(tag, p), korvex.hessian(tag, p), korvex.hess_vec(tag, p, v),
                 korvex.sparse_hessian(tag, p).toarray()) for p in points]
    results = [None] * len(points)

    def work(i):
        for _ in range(20):
            results[i] = (korvex.gradient(tag, points[i]), korvex.hessian(tag, points[i]),
                          korvex.hess_vec(tag, points[i], v),
                          korvex.sparse_hessian(tag, points[i]).toarray())

    run_threads(len(points), work)
    for got, want in zip(results, expected):
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


def test_threads_record_tapes_of_their_own(tag):
    tags = [tag + 5000 + i for i in range(6)]
    x0 = np.array([0.7, -1.3, 0.4, 1.1])

    def work(i):
        for _ in range(10):
            record(tags[i], lambda x: scalar_function(x) * (i + 1), x0 + i)
            assert korvex.tapestats(tags[i])["independents"] == 4

    try:
        run_threads(len(tags), work)
        record(tag, scalar_function, x0)
        for i, t in enumerate(tags):
            np.testing.assert_allclose(korvex.gradient(t, x0), (i + 1) * korvex.gradient(tag, x0),
                                       rtol=1e-14)
    finally:
        for t in tags:
            korvex.remove_tape(t)


def test_a_recording_belongs_to_the_thread_that_entered_it(tag):
    with korvex.recording(tag) as rec:
        x = rec.independent([1.0])
        seen = []

        def other():
            try:
                rec.dependent(x)
            except korvex.RecordingError as e:
                seen.append(str(e))

        t = threading.Thread(target=other)
        t.start()
        t.join()
        rec.dependent(x)
    assert seen and "in this thread" in seen[0]


def test_drivers_release_the_gil_while_they_sweep(tag):
    import sys
    import time

    n = 2000
    record(tag, lambda x: np.sum(np.sin(x[1:] * x[:-1])), np.full(n, 0.5))
    x = np.full(n, 0.3)
    ticks = [0]
    done = threading.Event()

    def other():
        while not done.is_set():
            ticks[0] += 1
            time.sleep(0)  # gives the GIL back at once

    interval = sys.getswitchinterval()
    # With a switch interval this long, this thread never hands the GIL over between bytecodes:
    # the other thread can run only while a driver has released it.
    sys.setswitchinterval(100.0)
    t = threading.Thread(target=other)
    try:
        t.start()
        before = ticks[0]
        for _ in range(50):
            korvex.gradient(tag, x)
            korvex.hess_vec(tag, x, x)
        during = ticks[0] - before
    finally:
        done.set()
        sys.setswitchinterval(interval)
        t.join()
    assert during > 0
