"""The plain NumPy pieces of zorv.distributed: file images, routing, merging and the argument
checks that make a sharded index refuse what a single index refuses."""

from __future__ import annotations

import operator
import os
import tempfile

import numpy as np

import zorv

# An index numbers its slots in 32 bits; a shard is one index.
MAX_SLOTS = 2**32 - 1


# The file image: the only two places that know how an index becomes bytes and back.


def image_of(index) -> bytes:
    """The complete file image of an index, as index.save writes it."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image.zorv")
        index.save(path)
        with open(path, "rb") as f:
            return f.read()


def index_from_image(image: bytes):
    """A new index of the saved class from its file image."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "image.zorv")
        with open(path, "wb") as f:
            f.write(image)
        return zorv.load(path)


# Routing and merging.


def hashed_shard(ids: np.ndarray, num_shards: int) -> np.ndarray:
    """Shard of each caller id: a 64-bit mix of the id (splitmix64's finaliser), mod num_shards."""
    z = ids.astype(np.int64).view(np.uint64)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    z = z ^ (z >> np.uint64(31))
    return (z % np.uint64(num_shards)).astype(np.int64)


def merge_hits(ids: list, distances: list, k: int):
    """The k best hits of several shards' answers to the same queries, by (distance, id).

    Takes 1-D arrays (one query, unpadded) or 2-D arrays of k columns padded with -1 / inf and
    returns the same kind. A padding cell sorts after every hit, even one at distance inf.
    """
    if len(ids) == 1:  # one shard's answer is already in order
        return np.array(ids[0], dtype=np.int64), np.array(distances[0], dtype=np.float32)
    all_ids = np.concatenate(ids, axis=-1)
    all_distances = np.concatenate(distances, axis=-1)
    order = np.lexsort((all_ids, all_ids < 0, all_distances), axis=-1)[..., :k]
    return (
        np.ascontiguousarray(np.take_along_axis(all_ids, order, axis=-1), dtype=np.int64),
        np.ascontiguousarray(np.take_along_axis(all_distances, order, axis=-1), dtype=np.float32),
    )


def by_shard(shard: np.ndarray, num_shards: int) -> list:
    """Positions of each shard's entries, in their original order."""
    order = np.argsort(shard, kind="stable")
    return np.split(order, np.cumsum(np.bincount(shard, minlength=num_shards))[:-1])


def contains(sorted_ids: np.ndarray, ids: np.ndarray) -> np.ndarray:
    """Which of ids are in the ascending array sorted_ids."""
    at = np.searchsorted(sorted_ids, ids)
    found = np.zeros(len(ids), dtype=bool)
    inside = at < len(sorted_ids)
    found[inside] = sorted_ids[at[inside]] == ids[inside]
    return found


# Argument checks: the same refusals, in the same order, as a single index.


def as_rows(data, dim: int, message: str) -> np.ndarray:
    arr = np.asarray(data)
    if arr.ndim != 2 or arr.dtype.kind not in "biuf":
        raise TypeError(f"expected a 2-D float32 array of shape (n, {dim}), got {arr.dtype} {arr.shape}")
    if arr.shape[1] != dim:
        raise ValueError(message)
    return np.ascontiguousarray(arr, dtype=np.float32)


def as_ids(ids) -> np.ndarray:
    arr = np.asarray(ids)
    if arr.size != 0 and arr.dtype.kind not in "iu":
        raise TypeError("ids must be integers")
    if arr.ndim != 1:
        raise TypeError("ids must be one-dimensional")
    return np.ascontiguousarray(arr, dtype=np.int64)


def as_k(k) -> int:
    k = operator.index(k)
    if k < 0:
        raise TypeError(f"k must be a non-negative int, got {k}")
    return k


def bad_ids(ids: np.ndarray) -> np.ndarray:
    """Flags the ids a single index refuses without looking at its contents: negative ones and
    repeats of an earlier id of the batch."""
    _, first = np.unique(ids, return_index=True)
    bad = ids < 0
    repeated = np.ones(len(ids), dtype=bool)
    repeated[first] = False
    return bad | repeated


def id_refusal(ids: np.ndarray, position: int, present: bool) -> str:
    """The message a single index gives for the first refused id of a batch."""
    x = int(ids[position])
    if x < 0:
        return f"ids must be >= 0, got {x}"
    if not present:
        return f"duplicate id {x} in this batch"
    return f"id {x} is already in the index"
