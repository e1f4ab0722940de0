"""Helpers shared by the deployment tests (sample files, synthetic plant data)."""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOYMENT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "deployment")
if DEPLOYMENT not in sys.path:
    sys.path.insert(0, DEPLOYMENT)

from quillfern_deploy import samples  # noqa: E402


def write_db(path, series):
    """``series``: {tag: [(time_text, value), ...]} written to the samples table."""
    conn = samples.open_writable(path)
    try:
        for tag, rows in series.items():
            samples.write_samples(conn, tag, [t for t, _ in rows], [v for _, v in rows])
    finally:
        conn.close()
    return path


def plant(n, rng, noise=0.01):
    """Samples of four sensors driven by one hidden variable (values near 0..3)."""
    t = rng.uniform(0.0, 1.0, n)
    x = np.column_stack([t, t ** 2 + 0.2, 1.5 * t + 0.5, np.sin(2.0 * t) + 1.0])
    return x + rng.normal(0.0, noise, x.shape)
