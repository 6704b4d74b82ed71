"""Print each requirement of a requirements file that the running interpreter lacks."""

import sys
from importlib import metadata
from pathlib import Path

try:
    from packaging.requirements import Requirement
except ImportError:  # a bare interpreter still has pip's copy
    from pip._vendor.packaging.requirements import Requirement


def missing(path):
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("-r "):  # another file's requirements, named relative to this one
            yield from missing(Path(path).parent / line[3:].strip())
            continue
        req = Requirement(line)
        try:
            version = metadata.version(req.name)
        except metadata.PackageNotFoundError:
            yield line
            continue
        if not req.specifier.contains(version, prereleases=True):
            yield line


if __name__ == "__main__":
    for requirement in missing(sys.argv[1]):
        print(requirement)
