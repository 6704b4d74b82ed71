"""Loading damaged index files: every truncation and seeded random mutations of a small file of
each kind must load or fail with one of the library's own messages; never crash, hang or
allocate far beyond the file's size.

The loads run in child processes (load_fuzz_child.py), many per child. ZORV_FUZZ_CASES sets
the number of mutations per file (default 3000); ZORV_FUZZ_SEED shifts their seeds.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest
import zorv
from support import clustered

CHILD = Path(__file__).with_name("load_fuzz_child.py")
MUTATIONS = int(os.environ.get("ZORV_FUZZ_CASES", "3000"))
SEED = int(os.environ.get("ZORV_FUZZ_SEED", "0"))
CHUNK = 2000  # cases per child process
CHUNK_TIMEOUT = 300  # seconds; a chunk normally takes a few
HEADROOM_MIB = 384  # address space a child may add to what it uses after import
# The cap counts every thread's stack and BLAS work buffer (tens of MiB each): the children run
# two threads of zorv's and two of OpenBLAS's, whatever the machine's core count.
CHILD_ENV = {**os.environ, "OPENBLAS_NUM_THREADS": "2"}

LOAD_MESSAGES = {
    "truncated file",
    "not a zorv index file",
    "unsupported format version",
    "unknown index kind",
}


def acceptable(result):
    """A load that works (and survives use), or a refusal with one of the loader's messages."""
    if result["stage"] == "ok":
        return True
    if result["stage"] != "load":
        return False
    message = result["message"]
    if result["type"] == "RuntimeError":
        return message in LOAD_MESSAGES or message.startswith("corrupt file: ")
    # A count no vector can hold comes from the container as std::length_error.
    return result["type"] == "ValueError" and message == "cannot create std::vector larger than max_size()"


def run_cases(cases, workdir):
    """Outcome of every case: the child's report, or a crash or hang in that case."""
    outcomes = {}
    pending = list(cases)
    while pending:
        chunk = pending[:CHUNK]
        cases_file = workdir / "cases.jsonl"
        cases_file.write_text("".join(json.dumps(c) + "\n" for c in chunk))
        started = None
        try:
            proc = subprocess.run(
                [sys.executable, str(CHILD), str(cases_file), str(workdir), str(HEADROOM_MIB)],
                env=CHILD_ENV,
                capture_output=True,
                text=True,
                timeout=CHUNK_TIMEOUT,
                check=False,
            )
            output, failure = proc.stdout, f"crash (exit {proc.returncode}): {proc.stderr[-500:]}"
        except subprocess.TimeoutExpired as e:
            output = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            failure = "hang"
        for line in output.splitlines():
            tag, i, *rest = line.split(" ", 2)
            if tag == "S":
                started = int(i)
            else:
                outcomes[int(i)] = json.loads(rest[0])
                started = None
        if started is not None:
            outcomes[started] = {"stage": "died", "type": failure, "message": ""}
        # Go on after the last case that has an outcome.
        done = [k for k, c in enumerate(chunk) if c["i"] in outcomes]
        resume = done[-1] + 1 if done else len(chunk)
        if not done and started is None:
            raise RuntimeError(f"fuzz child produced nothing: {failure}")
        pending = chunk[resume:] + pending[CHUNK:]
    return outcomes


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """Small saved indexes of every kind, with custom ids and deletions where they apply."""
    d = tmp_path_factory.mktemp("images")
    dim = 4
    data = clustered(120, dim, 1)
    ids = np.arange(120) * 3 + 5

    flat = zorv.FlatIndex(dim, custom_ids=True)
    flat.add(data[:30], ids=ids[:30])
    flat.remove(ids[::4][:8])

    ivf = zorv.IVFIndex(dim, 100, 3, custom_ids=True)
    ivf.train(data, seed=1)
    ivf.add(data, ids=ids)
    ivf.remove(ids[::5])

    ivfpq = zorv.IVFIndex(dim, 100, 4)
    ivfpq.enable_pq(2, 8)
    ivfpq.train(data, seed=2)
    ivfpq.add(data)
    ivfpq.remove([1, 2, 3])

    base = zorv.IVFIndex(dim, 100, 4)
    base.enable_pq(2, 8)
    base.train(data, seed=3)
    refine = zorv.RefineIndex(base, 2, custom_ids=True)
    refine.add(data[:60], ids=ids[:60])
    refine.remove(ids[:60:7])

    # The metric version: a cosine Flat and an inner-product IVF-PQ under a re-ranking wrapper.
    cosine = zorv.FlatIndex(dim, metric="cosine")
    cosine.add(data[:20])
    cosine.remove([3])
    ip_base = zorv.IVFIndex(dim, 100, 4, metric="ip")
    ip_base.enable_pq(2, 8)
    ip_base.train(data, seed=4)
    refine_ip = zorv.RefineIndex(ip_base, 2)
    refine_ip.add(data[:50])
    refine_ip.remove([0, 9])

    # A graph with custom ids, removals still pending and one repaired batch.
    graph = zorv.HNSWIndex(dim, 3, 10, metric="ip", custom_ids=True, seed=5)
    graph.add(data[:60], ids=ids[:60])
    graph.remove(ids[:60:6])
    graph.remove(ids[1:2])

    coded = zorv.HNSWIndex(dim, 4, 10, codes="sq8", seed=6)
    coded.add(data[:50])
    coded.remove([7])

    paths = {}
    for name, index in [
        ("hnsw", graph),
        ("hnsw-sq8", coded),
        ("flat", flat),
        ("ivf", ivf),
        ("ivfpq", ivfpq),
        ("refine", refine),
        ("flat-cosine", cosine),
        ("refine-ip", refine_ip),
    ]:
        paths[name] = d / f"{name}.zorv"
        index.save(paths[name])
    return paths


@pytest.fixture
def workdir(tmp_path):
    """Where the child writes its cases; in memory where possible, since saves are synced."""
    shm = Path("/dev/shm")
    if not (shm.is_dir() and os.access(shm, os.W_OK)):
        yield tmp_path
        return
    path = Path(tempfile.mkdtemp(prefix="zorv-fuzz-", dir=shm))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("kind", ["flat", "ivf", "ivfpq", "refine", "flat-cosine", "refine-ip", "hnsw", "hnsw-sq8"])
def test_damaged_files_never_crash(kind, images, workdir):
    path = images[kind]
    size = path.stat().st_size
    cases = [{"src": str(path), "op": "trunc", "n": n} for n in range(size)]
    cases += [{"src": str(path), "op": "mut", "seed": SEED * 10**6 + s} for s in range(MUTATIONS)]
    cases.append({"src": str(path), "op": "trunc", "n": size})  # the intact file
    for i, case in enumerate(cases):
        case["i"] = i

    outcomes = run_cases(cases, workdir)
    assert outcomes[len(cases) - 1] == {"stage": "ok"}
    for n in range(size):
        assert outcomes[n]["stage"] == "load", f"a file cut to {n} of {size} bytes loaded"
    bad = [(cases[i], outcomes[i]) for i in sorted(outcomes) if not acceptable(outcomes[i])]
    assert not bad, f"{len(bad)} of {len(cases)} cases failed, first: {bad[:5]}"
