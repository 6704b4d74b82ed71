"""Ctrl-C during a long call: a child process runs the call, receives SIGINT part-way and must
raise KeyboardInterrupt within half a second, leaving the object as it was before the call."""

import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from support import read_line

CHILD = Path(__file__).with_name("interrupt_child.py")
LATENCY = 0.5  # seconds from the signal to the exception
READY_TIMEOUT = 120

# Child processes, each interrupted part-way.
pytestmark = pytest.mark.slow


CALLS = ["flat-batch_query", "ivf-batch_query", "ivf-train", "ivf-pq-train", "ivf-add", "hnsw-add", "pq-train"]
# A signal sent by another thread of the process needs that thread to run while the call works:
# every long call leaves the interpreter lock to the other threads.
FROM_A_THREAD = ["pq-train", "ivf-pq-train", "flat-batch_query"]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize(
    "call, sender", [(call, "parent") for call in CALLS] + [(call, "thread") for call in FROM_A_THREAD]
)
def test_sigint_stops_the_call_and_leaves_the_object_unchanged(call, sender, threads, tmp_path):
    from_thread = ["thread"] if sender == "thread" else []
    with subprocess.Popen(
        [sys.executable, str(CHILD), call, str(threads), str(tmp_path / "image.zorv"), *from_thread],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as proc:
        try:
            assert read_line(proc, READY_TIMEOUT) == "ready"
            if from_thread:  # the child measures from its own signal
                outcome = read_line(proc, 120)
                latency = float(read_line(proc, 30).removeprefix("latency "))
            else:
                time.sleep(0.4)  # well inside the call, which runs for seconds
                sent = time.monotonic()
                proc.send_signal(signal.SIGINT)
                outcome = read_line(proc, 30)
                latency = time.monotonic() - sent
            assert outcome == "interrupted"
            assert latency < LATENCY, f"KeyboardInterrupt came {latency:.3f} s after SIGINT"
            assert read_line(proc, 60) == "same"
            assert proc.wait(timeout=60) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
