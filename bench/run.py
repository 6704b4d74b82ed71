"""Runs every benchmark in turn, each in its own process so one's memory doesn't weigh on the
next. Peers (faiss-cpu, scikit-learn) are used where installed: `pip install .[bench]`.

    python3 bench/run.py [flat exact quant ivf refine distributed pool filter metrics]
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ALL = ("flat", "exact", "quant", "ivf", "refine", "distributed", "pool", "filter", "metrics")


def main(names):
    failed = []
    for name in names or ALL:
        print(f"\n=== bench_{name}.py", flush=True)
        if subprocess.call([sys.executable, str(HERE / f"bench_{name}.py")], cwd=HERE) != 0:
            failed.append(name)
    if failed:
        sys.exit(f"failed: {', '.join(failed)}")


if __name__ == "__main__":
    main(sys.argv[1:])
