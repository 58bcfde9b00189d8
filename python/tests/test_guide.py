"""The guide's Python section: its blocks run, and the scipy example it quotes is the program in
python/examples, which reaches a gradient norm below 1e-8."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

import korvex

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "python" / "examples" / "scipy_rosenbrock.py"


def python_blocks():
    guide = (ROOT / "docs" / "guide.md").read_text()
    return re.findall(r"```python\n(.*?)```", guide, flags=re.S)


def test_the_guide_quotes_the_example_whole():
    assert EXAMPLE.read_text() in python_blocks()


def test_every_python_block_of_the_guide_runs():
    blocks = python_blocks()
    assert blocks
    for block in blocks:
        exec(compile(block, "guide.md", "exec"), {"__name__": "guide"})
    korvex.remove_tape(1)


def test_the_scipy_example_converges():
    out = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True,
                         check=True, env=dict(os.environ)).stdout
    gradient_norm = float(re.search(r"\|gradient\| = (\S+),", out).group(1))
    assert gradient_norm < 1e-8
    example_globals = {}
    exec(compile(EXAMPLE.read_text(), str(EXAMPLE), "exec"), example_globals)
    result = example_globals["solve"](50)
    # Against the closed-form minimiser of the chained Rosenbrock function, all ones.
    np.testing.assert_allclose(result.x, np.ones(50), atol=1e-9)
