"""Crash-safe saving: a child process saves a large index to one path again and again and is
killed with SIGKILL at seeded random moments. After every kill the destination must load as
one complete index, either the one being replaced or the one being written; a temporary file
left by the killed save must not stop the next save.

ZORV_CRASH_SECONDS sets how long to keep killing (default 12); ZORV_CRASH_SEED the schedule.
"""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import zorv
from support import read_line

CHILD = Path(__file__).with_name("crash_save_child.py")
sys.path.insert(0, str(CHILD.parent))
from crash_save_child import DIM, vectors  # noqa: E402

SECONDS = float(os.environ.get("ZORV_CRASH_SECONDS", "12"))
SEED = int(os.environ.get("ZORV_CRASH_SEED", "0"))
INITIAL = 40_000  # vectors of DIM floats: a file of about 10 MB
READY_TIMEOUT = 120

# Kills child processes for ZORV_CRASH_SECONDS.
pytestmark = pytest.mark.slow


def check_complete(path, n_low, n_high):
    """The file at path is a complete save of n vectors, n_low <= n <= n_high; returns n."""
    index = zorv.load(path)
    n = index.size()
    assert n_low <= n <= n_high, f"destination holds {n} vectors, expected {n_low}..{n_high}"
    probes = np.unique(np.r_[0, n - 1, np.random.default_rng(n).integers(0, n, 6)])
    ids, dists = index.batch_query(vectors(0, n)[probes], 1)
    assert ids[:, 0].tolist() == probes.tolist() and np.all(dists == 0), "destination content is wrong"
    return n


def test_killed_saves_leave_a_complete_destination(tmp_path):
    path = tmp_path / "index.zorv"
    others = lambda: [p for p in tmp_path.iterdir() if p != path]  # noqa: E731
    index = zorv.FlatIndex(DIM)
    index.add(vectors(0, INITIAL))
    started = time.monotonic()
    index.save(path)
    save_time = time.monotonic() - started
    del index

    rng = np.random.default_rng(SEED)
    saved = INITIAL  # the last size a child reported saved
    kills = tmp_left = new_image = 0
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline or kills < 5:
        proc = subprocess.Popen(
            [sys.executable, str(CHILD), str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        try:
            # The previous kill may have left a temporary: the child loads the destination and its
            # saves must go through all the same.
            assert read_line(proc, READY_TIMEOUT).split() == ["ready", str(saved)]
            time.sleep(rng.uniform(0, 3 * save_time))
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        lines = [line.split() for line in proc.stdout.read().splitlines()]
        proc.stdout.close()
        proc.stderr.close()
        kills += 1

        last_saved = max([int(n) for tag, n in lines if tag == "saved"], default=saved)
        last_started = max([int(n) for tag, n in lines if tag == "start"], default=last_saved)
        tmp_left += bool(others())
        n = check_complete(path, last_saved, last_started)
        new_image += n > last_saved
        saved = n

    # A save never touches a file it did not create, whatever its name.
    for stray in others():
        stray.unlink()
    tmp = tmp_path / "index.zorv.tmp"
    tmp.write_bytes(b"somebody else's file")
    index = zorv.load(path)
    index.add(vectors(saved, saved + 1))
    index.save(path)
    assert tmp.read_bytes() == b"somebody else's file"
    assert others() == [tmp]
    check_complete(path, saved + 1, saved + 1)
    print(
        f"crash save: {kills} kills, {tmp_left} mid-save (temporary left), {new_image} with the new "
        f"image installed but not reported; {saved - INITIAL} saves completed; one save took "
        f"{save_time * 1000:.0f} ms"
    )
