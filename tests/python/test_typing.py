"""The package's typing: the stub shipped inside the package matches the checked-in reference
(so an API change is deliberate), and mypy finds it and checks common uses."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import zorv

REFERENCE = Path(__file__).with_name("reference") / "zorv.pyi"


def test_stub_matches_reference():
    package = Path(zorv.__file__).parent
    assert (package / "py.typed").is_file()
    built = (package / "__init__.pyi").read_text()
    # After a deliberate API change: `make stub-reference`, then review the difference.
    assert built == REFERENCE.read_text(), "the stub changed; regenerate with `make stub-reference`"


GOOD = """
    import numpy as np
    import zorv

    x = np.zeros((100, 8), np.float32)
    ivf = zorv.IVFIndex(8, 100, nprobe=4)
    ivf.enable_pq(4, 256)
    ivf.nprobe = 8
    ivf.pq_distance = zorv.PQDistance.SDC
    refine = zorv.RefineIndex(ivf, k_factor=4)
    refine.add(x)
    loaded = zorv.load("index.zorv")
    ids, distances = loaded.batch_query(x, 5)
    size: int = loaded.size()
    if isinstance(loaded, zorv.IVFIndex):
        loaded.nprobe = 16
    reveal_type(loaded)
    reveal_type(ids)
"""

BAD = """
    import zorv

    zorv.load("index.zorv").nprobe = 16
    zorv.FlatIndex("8")
"""


def test_mypy_checks_common_uses(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--hide-error-context",
            "--cache-dir",
            str(tmp_path / "cache"),
            "good.py",
            "bad.py",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    lines = run.stdout.splitlines()
    good = [line for line in lines if line.startswith("good.py")]
    bad = [line for line in lines if line.startswith("bad.py")]
    assert all(": note: Revealed type is " in line for line in good), run.stdout
    loaded, ids = (line.split("Revealed type is ")[1] for line in good)
    assert all(f"zorv.{name}" in loaded for name in ("FlatIndex", "IVFIndex", "RefineIndex")), loaded
    assert "numpy.ndarray" in ids and "64Bit" in ids, ids
    # The attribute of one class needs narrowing; a wrong argument type is caught.
    errors = {(line.split(":")[1], line.rsplit("[", 1)[1].rstrip("]")) for line in bad}
    assert errors == {("4", "union-attr"), ("5", "arg-type")}, run.stdout
