"""memory_usage() against what the process really gains by building an index.

Each kind is built in a child process of its own, measured by its resident set before and after
(the allocator's free memory trimmed first, so that what is measured is what is held)."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import ctypes, gc, sys
    import numpy as np
    import zorv

    trim = ctypes.CDLL("libc.so.6").malloc_trim

    def resident():
        gc.collect()
        trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    # One worker thread: memory that a helper thread's allocator arena kept from the warm-up
    # would otherwise be reused by the build without showing as growth, by chance of scheduling.
    zorv.set_num_threads(1)
    kind = sys.argv[1]
    n, d = 100_000, 64
    data = np.random.default_rng(0).standard_normal((n, d), dtype=np.float32)

    def make():
        if kind == "flat":
            return zorv.FlatIndex(d)
        if kind == "hnsw":
            return zorv.HNSWIndex(d, 8, 40)
        if kind == "hnsw-sq8":
            return zorv.HNSWIndex(d, 8, 40, codes="sq8")
        ivf = zorv.IVFIndex(d, 256)
        if kind != "ivf":
            ivf.enable_pq(8)
        ivf.train(data[:10_000], max_iters=3, seed=0)
        return zorv.RefineIndex(ivf) if kind == "refine" else ivf

    # The library's own one-time memory (threads, BLAS buffers, tables) comes first.
    warm = make()
    warm.add(data[:1000])
    warm.batch_query(data[:100], 10)
    del warm
    before = resident()
    index = make()
    for start in range(0, n, 25_000):
        index.add(data[start : start + 25_000])
    index.batch_query(data[:100], 10)
    print(index.memory_usage(), resident() - before)
    """
)


# AddressSanitizer's redzones, quarantine and shadow memory are part of what a sanitized process
# grows by.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.slow
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's own memory is counted in the resident set")
@pytest.mark.parametrize("kind", ["flat", "ivf", "refine", "hnsw", "hnsw-sq8"])
def test_memory_usage_matches_the_resident_growth(kind):
    out = subprocess.run([sys.executable, "-c", CHILD, kind], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    reported, grown = map(int, out.stdout.split())
    assert reported == pytest.approx(grown, rel=0.05), (reported, grown)
