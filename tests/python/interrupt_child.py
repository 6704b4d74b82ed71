"""Child of test_interrupt.py: builds an object, prints "ready", runs one long call on it and
reports how the call ended ("interrupted" or "finished") and whether the object still equals
its state before the call ("same" or "changed"). With a fourth argument "thread", a thread of
this process sends the SIGINT one second into the call, and the child reports the seconds from
the signal to the exception ("latency <s>") before "same" or "changed"."""

import os
import signal
import sys
import threading
import time

import numpy as np
import zorv


def rows(n, d, seed):
    return np.random.default_rng(seed).standard_normal((n, d), dtype=np.float32)


def image(obj, path):
    if isinstance(obj, zorv.PQCodebook):
        try:
            return obj.encode(rows(1, obj.dim(), 9)[0]).tobytes()
        except Exception as e:  # an untrained codebook refuses, and must keep refusing
            return repr(e).encode()
    obj.save(path)
    with open(path, "rb") as f:
        return f.read()


def setup(call):
    """(object, the long call) for each call the test interrupts; each runs for seconds."""
    if call == "flat-batch_query":
        index = zorv.FlatIndex(64)
        index.add(rows(100_000, 64, 1))
        # Seconds of work even on one fast core: the thread's signal comes one second in.
        queries = rows(80_000, 64, 2)
        return index, lambda: index.batch_query(queries, 10)
    if call == "ivf-train":
        index = zorv.IVFIndex(64, 1024, 8)
        data = rows(100_000, 64, 1)
        return index, lambda: index.train(data, max_iters=200, seed=1)
    if call == "ivf-pq-train":
        index = zorv.IVFIndex(64, 100, 8)
        index.enable_pq(16, 256)
        data = rows(100_000, 64, 1)
        return index, lambda: index.train(data, max_iters=500, seed=1)
    if call == "ivf-add":
        index = zorv.IVFIndex(128, 4096, 8)
        index.train(rows(5_000, 128, 1), max_iters=1, seed=1)
        index.add(rows(1_000, 128, 3))
        data = rows(1_000_000, 128, 2)  # seconds of work even on one fast core
        return index, lambda: index.add(data)
    if call == "ivf-batch_query":
        # Every list probed: a work item of a few thousand queries scans for seconds.
        index = zorv.IVFIndex(64, 100, 100)
        data = rows(300_000, 64, 1)
        index.train(data[:5_000], max_iters=2, seed=1)
        index.add(data)
        queries = rows(40_000, 64, 2)
        return index, lambda: index.batch_query(queries, 10)
    if call == "hnsw-add":
        index = zorv.HNSWIndex(64, 16, 100)
        index.add(rows(2_000, 64, 1))  # the add below changes these nodes' links as it goes
        data = rows(100_000, 64, 2)
        return index, lambda: index.add(data)
    if call == "pq-train":
        pq = zorv.PQCodebook(64, 16, 256)
        data = rows(100_000, 64, 1)
        return pq, lambda: pq.train(data, max_iters=500, seed=1)
    raise ValueError(call)


def main():
    call, threads, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    from_thread = sys.argv[4:] == ["thread"]
    # A parent that ignores SIGINT (a background job, nohup) hands that on, and Python then
    # installs no handler of its own; the calls are tested under the handler users have.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    zorv.set_num_threads(threads)
    obj, run = setup(call)
    before = image(obj, path)
    print("ready", flush=True)
    sent = []
    if from_thread:

        def send():
            time.sleep(1.0)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=send, daemon=True).start()
    try:
        run()
        print("finished", flush=True)
    except KeyboardInterrupt:
        caught = time.monotonic()
        print("interrupted", flush=True)
        if from_thread:
            print(f"latency {caught - sent[0]:.3f}", flush=True)
    print("same" if image(obj, path) == before else "changed", flush=True)


if __name__ == "__main__":
    main()
