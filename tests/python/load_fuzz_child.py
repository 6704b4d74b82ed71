"""Child process of test_load_fuzz: loads damaged index files and reports each outcome.

Usage: python load_fuzz_child.py CASES WORKDIR HEADROOM_MIB

CASES holds one JSON case per line: {"i": number, "src": path, "op": "trunc", "n": length} or
{"i": number, "src": path, "op": "mut", "seed": seed}. For each case the child prints
"S <i>" before loading and "R <i> <json>" after, flushing both, so that the parent can tell
which case a crash or hang happened in. Address space is capped at what the interpreter uses
after importing zorv plus HEADROOM_MIB, so an allocation far beyond the file's size ends in
MemoryError instead of swapping.
"""

import json
import random
import resource
import struct
import sys

import numpy as np
import zorv

# Values that break counts, shapes and flags in interesting ways.
INTERESTING_U64 = [
    0,
    1,
    2,
    3,
    7,
    50,
    99,
    100,
    255,
    256,
    65535,
    65536,
    2**31,
    2**32 - 1,
    2**32,
    2**32 + 1,
    2**40,
    2**60,
    2**62,
    2**63,
    2**64 - 1,
]
INTERESTING_U32 = [0, 1, 2, 3, 255, 2**16, 2**31, 2**32 - 1]


def count_like_offsets(data):
    """Offsets holding a small u64 (the likely counts and shapes of the image)."""
    return [
        p
        for p in range(len(data) - 7)
        if 0 < struct.unpack_from("<Q", data, p)[0] < 1 << 20 and data[p + 4 : p + 8] == b"\0\0\0\0"
    ]


def mutate(data, seed, offsets):
    """One to three seeded edits of the image; offsets are its count-like positions."""
    rng = random.Random(seed)
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        op = rng.randrange(6)
        pos = rng.randrange(max(len(data), 1))
        if op == 0 and data:
            data[pos] = rng.randrange(256)
        elif op == 1 and data:
            data[pos] ^= 1 << rng.randrange(8)
        elif op in (2, 3) and len(data) >= 8:
            # An 8-byte value; for op 3 over something that looked like a count.
            if op == 3 and offsets:
                pos = rng.choice(offsets)
            pos = min(pos, len(data) - 8)
            value = rng.choice(INTERESTING_U64) if rng.random() < 0.8 else rng.getrandbits(64)
            if rng.random() < 0.3:
                value = (struct.unpack_from("<Q", data, pos)[0] + rng.choice([-1, 1])) % 2**64
            struct.pack_into("<Q", data, pos, value)
        elif op == 4 and len(data) >= 4:
            pos = min(pos, len(data) - 4)
            struct.pack_into("<I", data, pos, rng.choice(INTERESTING_U32))
        elif op == 5:
            if rng.random() < 0.5:
                data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 16)))
            else:
                del data[pos : pos + rng.randint(1, 16)]
    return bytes(data)


def exercise(index, workdir):
    """Uses a loaded index the way a caller would. Refusals (ValueError, RuntimeError) are
    fine; anything else propagates, and a crash shows as a missing report."""
    dim = index.dim()
    if dim > 100_000:
        return
    q = np.zeros((3, dim), np.float32)
    path = f"{workdir}/resaved.zorv"
    calls = [
        index.size,
        lambda: index.query(q[0], 5),
        lambda: index.batch_query(q, 5),
        lambda: index.save(path),
        lambda: zorv.load(path).batch_query(q, 3),
        lambda: index.remove([0, 1, 2, 5]),
        lambda: index.add(q),
        lambda: index.add(q, ids=[10**9, 10**9 + 1, 10**9 + 2]),
        lambda: index.batch_query(q, 5),
    ]
    if isinstance(index, zorv.RefineIndex):
        calls += [lambda: index.base.batch_query(q, 5), lambda: setattr(index, "k_factor", 2)]
    for call in calls:
        try:
            call()
        except (ValueError, RuntimeError):
            pass


def main():
    cases_path, workdir, headroom = sys.argv[1], sys.argv[2], int(sys.argv[3])
    zorv.set_num_threads(2)  # the cap below is sized for two threads, whatever the cores
    with open("/proc/self/status") as f:
        vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
    limit = vm + headroom * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    sources = {}
    target = f"{workdir}/case.zorv"
    out = sys.stdout
    with open(cases_path) as f:
        for line in f:
            case = json.loads(line)
            src = case["src"]
            if src not in sources:
                with open(src, "rb") as s:
                    original = s.read()
                sources[src] = (original, count_like_offsets(original))
            original, offsets = sources[src]
            if case["op"] == "trunc":
                data = original[: case["n"]]
            else:
                data = mutate(original, case["seed"], offsets)
            with open(target, "wb") as t:
                t.write(data)
            out.write(f"S {case['i']}\n")
            out.flush()
            try:
                index = zorv.load(target)
            except BaseException as e:  # noqa: BLE001  (the parent judges every outcome)
                result = {"stage": "load", "type": type(e).__name__, "message": str(e)}
            else:
                try:
                    exercise(index, workdir)
                    result = {"stage": "ok"}
                except BaseException as e:  # noqa: BLE001
                    result = {"stage": "use", "type": type(e).__name__, "message": str(e)}
                del index
            out.write(f"R {case['i']} {json.dumps(result)}\n")
            out.flush()


if __name__ == "__main__":
    main()
