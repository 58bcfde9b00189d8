"""The offline install: a fresh virtual environment with the system's site packages (numpy, scipy,
pybind11, setuptools), `pip install --no-build-isolation` of a copy of the sources, and one test run
against the installed package."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def run(command, **kwargs):
    completed = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert completed.returncode == 0, (
        f"{' '.join(map(str, command))} failed:\n{completed.stdout}\n{completed.stderr}")
    return completed.stdout


def test_pip_installs_the_package_offline_into_a_fresh_venv():
    scratch_root = os.environ.get("KORVEX_INSTALL_SCRATCH")
    if scratch_root:
        shutil.rmtree(scratch_root, ignore_errors=True)
        os.makedirs(scratch_root)
    scratch = Path(tempfile.mkdtemp(dir=scratch_root))
    try:
        # A copy of what the build reads, so that pip's build folders stay out of the sources.
        source = scratch / "source"
        ignore = shutil.ignore_patterns("build", "*.egg-info", "__pycache__")
        for part in ("korvex", "tapeless", "python"):
            shutil.copytree(ROOT / part, source / part, ignore=ignore)
        shutil.copy(ROOT / "CMakeLists.txt", source)

        venv = scratch / "venv"
        run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
        python = venv / "bin" / "python"
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
        env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index",
             str(source / "python")], env=env)

        where = run([str(python), "-c", "import korvex; print(korvex.__file__, korvex.__version__)"],
                    env=env, cwd=scratch)
        assert str(venv) in where
        run([str(python), "-m", "pytest", "-q", "-p", "no:cacheprovider",
             str(source / "python" / "tests" / "test_drivers.py"), "-k", "closed_form"],
            env=env, cwd=scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
