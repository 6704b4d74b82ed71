"""Threads at the edges of the process: an interpreter that exits while another thread is inside
a call (a daemon thread, or a filter callable running on a worker) must end the process
normally, every time."""

import subprocess
import sys

import pytest

# A daemon thread loops over one call while the main thread returns after `pause` seconds, so
# that the interpreter shuts down in the middle of a call (or of the Python work between two).
CHILD = """
import sys, threading, time
import numpy as np, zorv
call, threads, pause = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
zorv.set_num_threads(threads)
x = np.random.default_rng(0).standard_normal((20_000, 32), dtype=np.float32)
index = zorv.FlatIndex(32)
index.add(x)
calls = {
    "batch_query": lambda: index.batch_query(x[:2000], 10),
    "filter": lambda: index.batch_query(x[:200], 10, filter=lambda i: i % 2 == 0),
    "add": lambda: zorv.FlatIndex(32).add(x),
    "ivf-train": lambda: zorv.IVFIndex(32, 100).train(x, max_iters=50),
    "ivf-verbose-train": lambda: zorv.IVFIndex(32, 100).train(x, max_iters=50, verbose=True),
    "pq-train": lambda: zorv.PQCodebook(32, 8, 64).train(x, max_iters=50),
}
started = threading.Event()

def loop():
    while True:
        started.set()
        calls[call]()

threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(pause)
"""


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("call", ["batch_query", "filter", "add", "ivf-train", "ivf-verbose-train", "pq-train"])
def test_exit_while_a_daemon_thread_is_inside_a_call(call, threads):
    for pause in (0.05, 0.2, 0.45):
        result = subprocess.run(
            [sys.executable, "-c", CHILD, call, str(threads), str(pause)], capture_output=True, text=True, timeout=120
        )
        assert "terminate called" not in result.stderr, result.stderr
        assert result.returncode == 0, f"pause {pause}: status {result.returncode}\n{result.stderr}"
