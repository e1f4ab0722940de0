"""Time the detectability sweep on the demo model (not a test).

    PYTHONPATH=deployment:BUILD python deployment/bench/bench_sweep.py [--store PATH] [--repeat N]

Seeds the demo plant and trains model 1274 in a temporary store (or uses
``--store`` when it already holds them), serves it on 127.0.0.1, reads the
example request's test data through ``quillfern_evaluate.main`` and times
the default sweep: 6 sensors x 10 sizes x 5 seeds (305 scenarios through the
module's ``aann``, ROC curves included), single-threaded.

Floor: the same 305 detection runs done the direct way, the rows drawn from
each seed's block with the same seeds and the routine ``AANN_SF_SBSRB`` called on them, nothing
else.  Sweep and floor alternate; the best of ``--repeat`` runs counts.
"""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"  # one core, before numpy loads its BLAS

import argparse  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quillfern_deploy import siblings  # noqa: E402

siblings.use()

import config  # noqa: E402
from AANN_SF_SBSRB import AANN_SF_SBSRB  # noqa: E402
from quillfern_deploy import demo_data, tasks  # noqa: E402
from quillfern_deploy.evaluation import runner, sweep, testdata  # noqa: E402
from quillfern_deploy.models import trainer  # noqa: E402


def floor(test, scale):
    """The sweep's detection runs, called directly."""
    m = test.model
    weights = [np.array(m[k]) for k in ("v1", "v2", "w1", "w2")]
    block, per_run = sweep.blocks(test.data.shape[0], sweep.DEFAULT_SEEDS, test.number_sample)
    rows = list(range(block))
    p = test.data.shape[1]
    for seed in range(sweep.DEFAULT_SEEDS):
        stretch = test.data[seed * block : (seed + 1) * block]
        for j in [None] + list(range(p)):
            for size in [0.0] if j is None else sweep.DEFAULT_SIGMAS:
                random.seed(seed)
                drawn = stretch[np.array(random.sample(rows, per_run))]
                magnitude = np.zeros_like(drawn)
                if j is not None:
                    magnitude[:, j] = size * scale[j]
                AANN_SF_SBSRB(
                    drawn + magnitude,
                    magnitude,
                    weights[0],
                    weights[1],
                    weights[2],
                    weights[3],
                    m["sigma"],
                    m["mindata"],
                    m["maxdata"],
                )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    import quillfern_evaluate

    folder = None
    store = args.store
    if store is None:
        folder = tempfile.mkdtemp(prefix="bench-sweep-")
        store = os.path.join(folder, "store.sqlite")
        demo_data.seed_database(store)
        trainer.train_and_store(
            "1274",
            store,
            list(demo_data.TAGS),
            list(demo_data.TRAIN_PERIODS),
            "[QX7_40MAG20CE102]>20",
            hidden=2,
            store_path=store,
        )
    config.STORE_PATH = store
    try:
        with tasks.cleaning_service(store):
            test = testdata.fetch(quillfern_evaluate, runner.example_request())
        scale = testdata.robust_std(test.data)
        best_sweep = best_floor = float("inf")
        for _ in range(args.repeat):
            start = time.time()
            result = sweep.run(quillfern_evaluate, test, progress=False)
            best_sweep = min(best_sweep, time.time() - start)
            start = time.time()
            floor(test, scale)
            best_floor = min(best_floor, time.time() - start)
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    print("| work | runs | best of %d | per run |" % args.repeat)
    print("|---|---|---|---|")
    print(
        "| sweep (module aann, ROC, AUC) | %d | %.2f s | %.1f ms |"
        % (result.runs, best_sweep, 1000 * best_sweep / result.runs)
    )
    print(
        "| floor (routine called directly) | %d | %.2f s | %.1f ms |"
        % (result.runs, best_floor, 1000 * best_floor / result.runs)
    )
    print(
        "sweep / floor: %.2f  (%d rows per run, %d test samples)"
        % (best_sweep / best_floor, result.rows, test.data.shape[0])
    )


if __name__ == "__main__":
    main()
