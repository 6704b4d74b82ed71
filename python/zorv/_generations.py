"""A directory of saves, each in a generation folder of its own, and the manifest naming the one
that is current. Plain files and locks, no Ray: several savers (threads or processes, each with
its own view of the directory) may write into one directory at once.

- A saver makes a private folder (.new-*), takes an exclusive lock on a lock file inside it, and
  only then renames it to gen-N (N one past the largest present), so that a generation folder
  never exists without its saver's lock: a folder that a saver made, that was removed and then
  made again by another saver cannot be mistaken for its own. It holds the lock until its
  manifest has been renamed into place, or it has failed.
- The manifest is written to an exclusive temporary beside it, flushed, and renamed over it: the
  last rename wins, and the directory always holds one complete manifest.
- A folder is removed only by someone holding its lock who has just read the manifest and found
  it naming another folder. A folder's lock is held by its saver until its rename, so no one
  removes a folder while it is written, and once its saver is done the manifest can no longer
  come to name it unless it does already.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import secrets
import tempfile
from pathlib import Path

MANIFEST = "MANIFEST.json"
PREFIX = "gen-"
NEW = ".new-"  # a saver's folder before it takes its number
LOCK = ".lock"


def _number(path: Path) -> int:
    try:
        return int(path.name[len(PREFIX) :])
    except ValueError:
        return 0


def generations(directory: Path) -> list:
    return sorted(directory.glob(PREFIX + "*"), key=_number)


class FolderLock:
    """The exclusive lock on a generation folder's lock file."""

    def __init__(self, fd: int):
        self._fd = fd

    def release(self):
        if self._fd is not None:
            os.close(self._fd)  # closing drops the lock
            self._fd = None


def lock_folder(folder: Path, wait: bool):
    """The folder's lock, or None when another holds it (and wait is false) or the folder has
    gone meanwhile. A lock taken on a lock file that has since been removed, with its folder, by
    whoever held it before is no lock on the folder: that case also gives None."""
    try:
        fd = os.open(folder / LOCK, os.O_RDWR | os.O_CREAT, 0o644)
    except (FileNotFoundError, NotADirectoryError):
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        if os.fstat(fd).st_ino != os.stat(folder / LOCK).st_ino:
            raise FileNotFoundError
    except (BlockingIOError, FileNotFoundError):
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return FolderLock(fd)


def new_generation(directory: Path):
    """(folder, lock): a fresh generation folder, locked by the caller."""
    while True:
        # Made as mkdir makes any folder (the same permissions as the generation folders had).
        private = directory / (NEW + secrets.token_hex(8))
        try:
            private.mkdir()
        except FileExistsError:
            continue
        lock = lock_folder(private, wait=True)
        if lock is None:  # a clean-up removed it before its saver could lock it
            continue
        try:
            return _take_number(directory, private), lock
        except BaseException:
            try:
                _remove_locked(private)
            finally:
                lock.release()
            raise


def _take_number(directory: Path, private: Path) -> Path:
    """Renames the locked private folder to gen-N, N one past the largest present."""
    while True:
        number = 1 + max((_number(p) for p in generations(directory)), default=0)
        folder = directory / f"{PREFIX}{number:06d}"
        try:
            # A directory also renames onto an empty one (a folder its remover has emptied and is
            # about to remove): that removal then finds ours not empty and leaves it.
            os.rename(private, folder)
        except OSError as error:
            if error.errno in (errno.EEXIST, errno.ENOTEMPTY):  # another saver took N
                continue
            raise
        return folder


def write_manifest(directory: Path, manifest: dict):
    """Replaces the manifest in one rename, once the new one is on disk, through a temporary
    file of its own (created exclusively: no other save writes or renames it)."""
    fd, tmp = tempfile.mkstemp(prefix=MANIFEST + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(manifest, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, directory / MANIFEST)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    sync_directory(directory)


def sync_directory(directory: Path):
    fd = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def current_folder(directory: Path):
    """The folder name the manifest names now, or None when that cannot be told."""
    try:
        folder = json.loads((directory / MANIFEST).read_text()).get("folder")
    except (OSError, ValueError, AttributeError):
        return None
    return folder if isinstance(folder, str) else None


def remove_stale(directory: Path):
    """Removes the generation folders that no saver holds and the manifest does not name: earlier
    saves, and saves that failed or never finished; and the private folders of savers that died
    before taking a number. A folder in use, or a manifest that cannot be read, keeps everything
    it might concern."""
    for private in directory.glob(NEW + "*"):
        lock = lock_folder(private, wait=False)
        if lock is not None:
            try:
                _remove_locked(private)
            finally:
                lock.release()
    for folder in generations(directory):
        lock = lock_folder(folder, wait=False)
        if lock is None:
            continue
        try:
            named = current_folder(directory)
            if named is not None and named != folder.name:
                _remove_locked(folder)
        finally:
            lock.release()


def _remove_locked(folder: Path):
    """Empties and removes a folder whose lock the caller holds; the lock file goes last. A
    folder that cannot be removed now (a file system that keeps open files present) is left
    for a later save."""
    try:
        for child in folder.iterdir():
            if child.name != LOCK:
                child.unlink()
        (folder / LOCK).unlink()
        folder.rmdir()
    except OSError as error:
        if error.errno not in (errno.ENOENT, errno.ENOTEMPTY, errno.EBUSY):
            raise
