#!/usr/bin/python3
"""Turns Google Benchmark JSON output of the korvex benchmarks into a PNG chart.

Each benchmark in bench/ times its differentiated workload (the benchmark's own time) and a
plain-double reference in the same iterations, and reports the reference's mean time as the
counter ref_us and the ratio of the two as the counter ratio (see bench/bench_support.h). This
script draws, for every benchmark family (the name before the first '/'), both times against the
family's argument: the number of independents n for the gradient workloads, the Taylor degree (or
the monomial's exponent, whose sweeps run through degrees 0 .. n + 1) for the Taylor workloads.
The ratio is written beside each korvex point.

Usage:
    build/bench/product_bench --benchmark_out=product.json --benchmark_out_format=json
    build/bench/robertson_bench --benchmark_out=robertson.json --benchmark_out_format=json
    /usr/bin/python3 bench/plot_benchmarks.py product.json robertson.json -o docs/images/benchmarks.png

Where a benchmark was repeated, its median aggregate is drawn; otherwise the single run. Needs
matplotlib: Debian's package python3-matplotlib (scripts/install_deps.sh installs it) serves
Debian's /usr/bin/python3, the interpreter this script names in its first line; another python3
on PATH may lack it. Draws without a display (Agg backend).
"""

import argparse
import json
import math
import sys
from collections import defaultdict

try:
    import matplotlib
except ImportError:
    sys.exit(f"plot_benchmarks: {sys.executable} has no matplotlib; install python3-matplotlib "
             "(scripts/install_deps.sh does) and run this script with /usr/bin/python3")

matplotlib.use("Agg")
import matplotlib.ticker  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen before pyplot loads)

# Seconds per unit of Google Benchmark's time_unit field.
SECONDS_PER_UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# What the argument of each family means, and whether it is a gradient or a Taylor workload.
# A family not listed here is drawn against its argument, labelled "argument".
FAMILY_AXES = {
    "product_record_gradient": ("gradient", "n (independents)"),
    "product_gradient_recorded": ("gradient", "n (independents)"),
    "product_hessian": ("gradient", "n (independents)"),
    "determinant_record_gradient": ("gradient", "order of the matrix"),
    "monomial_sweeps": ("Taylor", "exponent n (sweeps of degree 0 .. n + 1)"),
    "robertson_ode": ("Taylor", "Taylor degree d"),
}


def load_runs(paths):
    """The drawable runs of the files: (family, argument, korvex seconds, reference seconds,
    ratio), one per benchmark instance, the median where there are repetitions."""
    singles = {}
    medians = {}
    for path in paths:
        with open(path, encoding="utf-8") as stream:
            report = json.load(stream)
        for run in report.get("benchmarks", []):
            if "ref_us" not in run or run.get("error_occurred"):
                continue
            name = run.get("run_name", run["name"])
            parts = name.split("/")
            arguments = [p for p in parts[1:] if p.lstrip("-").isdigit()]
            if not arguments:
                continue
            key = (parts[0], int(arguments[0]))
            seconds = run["real_time"] * SECONDS_PER_UNIT[run.get("time_unit", "ns")]
            entry = (seconds, run["ref_us"] * 1e-6, run.get("ratio", float("nan")))
            if run.get("run_type") == "aggregate":
                if run.get("aggregate_name") == "median":
                    medians[key] = entry
            else:
                singles.setdefault(key, entry)
    chosen = dict(singles)
    chosen.update(medians)
    families = defaultdict(list)
    for (family, argument), entry in sorted(chosen.items()):
        families[family].append((argument,) + entry)
    return families


def draw(families, output, title):
    """One panel per family: korvex and the plain reference against the argument, log scales."""
    names = sorted(families, key=lambda f: (FAMILY_AXES.get(f, ("z", ""))[0], f))
    columns = min(3, len(names))
    rows = math.ceil(len(names) / columns)
    figure, axes = plt.subplots(rows, columns, figsize=(5.2 * columns, 4.0 * rows), squeeze=False)
    for index, family in enumerate(names):
        axis = axes[index // columns][index % columns]
        kind, label = FAMILY_AXES.get(family, ("", "argument"))
        points = families[family]
        xs = [p[0] for p in points]
        korvex_ms = [1e3 * p[1] for p in points]
        reference_ms = [1e3 * p[2] for p in points]
        axis.plot(xs, korvex_ms, "o-", color="tab:blue", label="korvex")
        axis.plot(xs, reference_ms, "s--", color="tab:gray", label="plain doubles")
        for x, y, point in zip(xs, korvex_ms, points):
            axis.annotate(f"{point[3]:.1f}x", (x, y), textcoords="offset points", xytext=(6, 4),
                          fontsize=8, color="tab:blue")
        axis.set_xscale("log")
        axis.set_yscale("log")
        if len(set(xs)) == 1:
            # One argument only: widen the axis around it so that the point is not on an edge.
            axis.set_xlim(xs[0] / 3.0, xs[0] * 3.0)
        # The measured arguments themselves are the ticks, written out in full.
        axis.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
        axis.set_xticks(sorted(set(xs)))
        axis.set_xticklabels([f"{x:g}" for x in sorted(set(xs))])
        axis.set_xlabel(label)
        axis.set_ylabel("time per call (ms)")
        axis.set_title(f"{family}" + (f"  ({kind})" if kind else ""), fontsize=10)
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize=8, loc="upper left")
    for index in range(len(names), rows * columns):
        axes[index // columns][index % columns].axis("off")
    figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(output, dpi=110)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="+", help="Google Benchmark JSON files (--benchmark_out)")
    parser.add_argument("-o", "--output", default="benchmarks.png", help="PNG file to write")
    parser.add_argument("--title", default="korvex beside plain doubles (ratio: korvex / plain)",
                        help="title of the chart")
    options = parser.parse_args(argv)
    try:
        families = load_runs(options.inputs)
    except (OSError, ValueError, KeyError) as failure:
        print(f"plot_benchmarks: cannot read the benchmark output: {failure}", file=sys.stderr)
        return 1
    if not families:
        print("plot_benchmarks: no run with a ref_us counter and an argument in "
              + ", ".join(options.inputs), file=sys.stderr)
        return 1
    draw(families, options.output, options.title)
    print(f"plot_benchmarks: wrote {options.output} ({len(families)} benchmark families)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
