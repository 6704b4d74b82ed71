import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))

import common  # noqa: E402  (the benchmarks' data readers)


@pytest.fixture(scope="session")
def siftsmall():
    """(base, queries, ground truth) of siftsmall; skips where the shared data is absent."""
    data = common.load_siftsmall()
    if data is None:
        pytest.skip(f"siftsmall data folder {common.SIFTSMALL} is absent")
    return data
