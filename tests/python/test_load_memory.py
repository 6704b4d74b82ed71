"""Loading commits memory only for bytes that really arrived, seekable input or not, and derived
tables wait for a search that needs them: the peak memory of loading a file stays within twice
its size plus 64 MiB."""

import os
import struct
import subprocess
import sys

import pytest
import zorv

MIB = 1 << 20

# Loads argv[1] and prints the growth of the peak resident size (bytes) and, for an IVF index,
# whether it reports precomputed tables; "error:<type>" when loading is refused.
CHILD = r"""
import resource, sys
import zorv
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    index = zorv.load(sys.argv[1])
    tables = getattr(index, "precomputed_tables", None)
    result = "ok"
except Exception as e:
    tables, result = None, "error:" + type(e).__name__
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(result, (after - before) * 1024, tables)
"""


def load_in_child(path, feed=None):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE, text=True)
    if feed is not None:
        with open(path, "wb") as fifo:  # blocks until the child opens the pipe
            try:
                fifo.write(feed)
            except BrokenPipeError:
                pass
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0
    result, grown, tables = out.split()
    return result, int(grown), tables


def test_untrained_pq_index_loads_without_its_sdc_table(tmp_path):
    # dim 2048 cut in 2048 subspaces of 256 centroids: a 2 MiB codebook whose SDC table would
    # take 512 MiB.
    index = zorv.IVFIndex(2048, 100, 1)
    index.enable_pq(2048, 256)
    path = tmp_path / "pq.zorv"
    index.save(path)
    size = os.path.getsize(path)
    result, grown, tables = load_in_child(path)
    assert result == "ok"
    assert tables == str(index.precomputed_tables)
    assert grown <= 2 * size + 64 * MIB, f"loading a {size}-byte file grew by {grown} bytes"


def flat_header(dim, n):
    return b"ZORV" + struct.pack("<IB", 2, 1) + struct.pack("<QQ", dim, n)


def test_empty_flat_index_of_huge_dim_loads_in_little_memory(tmp_path):
    # No vectors of 2^26 floats each: nothing derived from the vectors may be sized by dim alone.
    path = tmp_path / "wide.zorv"
    path.write_bytes(flat_header(1 << 26, 0) + struct.pack("<Q", 0) + struct.pack("<BQQQ", 0, 0, 0, 0))
    size = os.path.getsize(path)
    result, grown, _ = load_in_child(path)
    assert result == "ok"
    assert grown <= 2 * size + 64 * MIB, f"loading a {size}-byte file grew by {grown} bytes"


@pytest.mark.parametrize(
    "name, feed",
    [
        # A Flat image announcing 2^28 floats (1 GiB) and holding one.
        ("flat data", flat_header(1 << 26, 4) + struct.pack("<Q", 1 << 28) + bytes(4)),
        # A Flat image whose id map announces 2^31 ids.
        ("id map", flat_header(1, 0) + struct.pack("<Q", 0) + struct.pack("<BQQ", 1, 1 << 31, 1 << 31)),
        # An IVF image announcing 65535 lists of 2^20 dimensions.
        (
            "ivf centroids",
            b"ZORV"
            + struct.pack("<IB", 2, 2)
            + struct.pack("<QQQQBB", 1 << 20, 65535, 1, 0, 1, 0)
            + struct.pack("<Q", 65535 << 20),
        ),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_forged_counts_through_a_pipe_commit_no_memory(tmp_path, name, feed):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    result, grown, _ = load_in_child(fifo, feed)
    assert result.startswith("error")
    assert grown <= 2 * len(feed) + 64 * MIB, f"{len(feed)} bytes made loading grow by {grown}"
