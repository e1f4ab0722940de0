"""Time the detection routine on large inputs (not a test).

    PYTHONPATH=deployment python deployment/bench/bench_detection.py [ROWS] [VARIABLES]

Trains a small AANN on synthetic data of VARIABLES sensors driven by three
hidden factors, then times ``AANN_SF_SBSRB`` on ROWS samples (default
50000 x 20) with a bias on one sensor, so that nearly every row is alarmed
and reconstructed (the worst case).
"""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quillfern_deploy import siblings  # noqa: E402

siblings.use()

from AANN_SF_SBSRB import AANN_SF_SBSRB  # noqa: E402
from quillfern_deploy.models import trainer  # noqa: E402


def plant(n, p, rng):
    factors = rng.uniform(-1, 1, size=(n, 3))
    mixing = np.random.RandomState(0).normal(size=(3, p))
    return np.tanh(factors.dot(mixing)) + rng.normal(scale=0.02, size=(n, p))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 50000
    variables = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    rng = np.random.RandomState(1)
    info = trainer.fit_aann(plant(5000, variables, rng), hidden=4, max_iter=500)
    test = plant(rows, variables, rng)
    span = np.array(info["maxdata"]) - np.array(info["mindata"])
    for label, size in (("no fault", 0.0), ("bias on sensor 0", -0.8 * span[0])):
        magnitude = np.zeros_like(test)
        magnitude[:, 0] = size
        start = time.time()
        out = AANN_SF_SBSRB(
            test + magnitude,
            magnitude,
            info["v1"],
            info["v2"],
            info["w1"],
            info["w2"],
            info["sigma"],
            info["mindata"],
            info["maxdata"],
        )
        took = time.time() - start
        print(
            "%-18s %d x %d: %.2f s  (fdr %.3f, far %.3f, precision %.3f)"
            % (label, rows, variables, took, out[1], out[2], out[5])
        )


if __name__ == "__main__":
    main()
