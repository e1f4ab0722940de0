"""Time the detectability sweep on the demo model (not a test).

    PYTHONPATH=deployment:BUILD python deployment/bench/bench_sweep.py [--store PATH] [--repeat N]

Seeds the demo plant and trains model 1274 in a temporary store (or uses
``--store`` when it already holds them), serves it on 127.0.0.1, reads the
example request's test data through ``quillfern_evaluate.main`` and times
the default sweep: 6 sensors x 10 sizes x 5 seeds (305 scenarios through the
module's ``aann``, ROC curves included), with the record's PCA baseline and
both models' T2 scored beside the AANN, single-threaded.

Floor: the same 305 detection runs done the direct way, the rows drawn from
each seed's block with the same seeds and the routine ``AANN_SF_SBSRB`` called on them;
on the same rows the PCA's SPE and T2 and the AANN's T2 from matrices made
once, and per sensor and size the four ROC areas and matched-rate FDRs over
the pooled rows; nothing else.  Sweep and floor alternate; the best of
``--repeat`` runs counts.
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
from quillfern_deploy.evaluation import runner, separation, sweep, testdata  # noqa: E402
from quillfern_deploy.models import network as detection  # noqa: E402
from quillfern_deploy.models import bottleneck, store as model_store, trainer  # noqa: E402


def beside(record):
    """The PCA's SPE and T2 and the AANN's T2 of raw rows, from matrices made once."""
    base = record.baseline
    low = np.asarray(base.mindata, dtype=float)
    span = np.asarray(base.maxdata, dtype=float) - low
    span[span == 0] = 1.0
    mean, loadings = np.asarray(base.mean, dtype=float), np.asarray(base.loadings, dtype=float)
    residual = np.eye(loadings.shape[0]) - loadings.dot(loadings.T)
    weights = 1.0 / np.asarray(base.variances, dtype=float)
    info = record.model_info
    net = detection.network(info["v1"], info["v2"], info["w1"], info["w2"])
    widths = list(record.layers[1:-1])
    a_low = np.asarray(info["mindata"], dtype=float)
    a_span = np.asarray(info["maxdata"], dtype=float) - a_low
    a_span[a_span == 0] = 1.0
    t2_mean, precision = np.asarray(record.t2["mean"]), np.asarray(record.t2["precision"])

    def score(x):
        centred = (x - low) / span - mean
        e = centred.dot(residual)
        t = centred.dot(loadings)
        z = bottleneck.scores(net, (x - a_low) / a_span, widths) - t2_mean
        return (
            np.einsum("ij,ij->i", e, e),
            np.einsum("ij,j,ij->i", t, weights, t),
            np.einsum("ij,jk,ik->i", z, precision, z),
        )

    return score


def check_beside(record, x):
    """The floor's statistics are the sweep's, or the floor times other work."""
    from quillfern_deploy.models import baseline

    got = beside(record)(x)
    want = baseline.statistics(record.baseline, x) + (bottleneck.statistics(record, x)[1],)
    for mine, theirs in zip(got, want):
        assert np.allclose(mine, theirs, rtol=1e-9, atol=1e-12)


def floor(test, scale, record):
    """The sweep's detection runs, called directly, and the baseline's figures beside them."""
    m = test.model
    weights = [np.array(m[k]) for k in ("v1", "v2", "w1", "w2")]
    block, per_run = sweep.blocks(test.data.shape[0], sweep.DEFAULT_SEEDS, test.number_sample)
    rows = list(range(block))
    p = test.data.shape[1]
    score = beside(record)
    target = separation.far_target(record)
    clean, faulted = [], {}
    for seed in range(sweep.DEFAULT_SEEDS):
        stretch = test.data[seed * block : (seed + 1) * block]
        for j in [None] + list(range(p)):
            for size in [0.0] if j is None else sweep.DEFAULT_SIGMAS:
                random.seed(seed)
                drawn = stretch[np.array(random.sample(rows, per_run))]
                magnitude = np.zeros_like(drawn)
                if j is not None:
                    magnitude[:, j] = size * scale[j]
                results = AANN_SF_SBSRB(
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
                values = (results[6],) + score(drawn + magnitude)
                if j is None:
                    clean.append(values)
                else:
                    faulted.setdefault((j, size), []).append(values)
    normal = [np.concatenate(v) for v in zip(*clean)]
    levels = [separation.matched_threshold(v, target)[0] for v in normal]
    for runs in faulted.values():
        for i, values in enumerate(zip(*runs)):
            faulty = np.concatenate(values)
            separation.auc(normal[i], faulty)
            np.mean(faulty > levels[i])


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
        spec = trainer.TrainingSpec(
            "1274",
            store,
            list(demo_data.TAGS),
            list(demo_data.TRAIN_PERIODS),
            "[QX7_40MAG20CE102]>20",
            models_path=store,
        )
        trainer.ModelTrainer(trainer.TrainingSettings(hidden=2)).train_and_store(spec)
    config.STORE_PATH = store
    try:
        with tasks.cleaning_service(store):
            test = testdata.fetch(quillfern_evaluate, runner.example_request())
        scale = testdata.robust_std(test.data)
        record = model_store.load("1274")
        check_beside(record, test.data[:50])
        best_sweep = best_floor = float("inf")
        for _ in range(args.repeat):
            start = time.time()
            result = sweep.run(quillfern_evaluate, test, progress=False, record=record)
            best_sweep = min(best_sweep, time.time() - start)
            start = time.time()
            floor(test, scale, record)
            best_floor = min(best_floor, time.time() - start)
    finally:
        if folder:
            shutil.rmtree(folder, ignore_errors=True)
    print("| work | runs | best of %d | per run |" % args.repeat)
    print("|---|---|---|---|")
    print(
        "| sweep (module aann, ROC, AUC, PCA and T2 beside) | %d | %.2f s | %.1f ms |"
        % (result.runs, best_sweep, 1000 * best_sweep / result.runs)
    )
    print(
        "| floor (routine called directly, PCA and T2 from matrices) | %d | %.2f s | %.1f ms |"
        % (result.runs, best_floor, 1000 * best_floor / result.runs)
    )
    print(
        "sweep / floor: %.2f  (%d rows per run, %d test samples)"
        % (best_sweep / best_floor, result.rows, test.data.shape[0])
    )


if __name__ == "__main__":
    main()
