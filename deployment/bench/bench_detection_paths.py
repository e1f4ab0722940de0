"""Time the sweep and replay on a 52-tag model against their floors (not a test).

    PYTHONPATH=deployment:BUILD python deployment/bench/bench_detection_paths.py [--repeat N] [--before DIR]

Makes a synthetic plant of 52 tags driven by four hidden factors, trains
an AANN with its PCA baseline on it (the trainer's defaults) in a temporary
store, serves it on 127.0.0.1 and reads the example request's test data
through ``quillfern_evaluate.main``; then times

* the default sweep (52 sensors x 10 sizes x 5 seeds + 5 fault-free runs,
  the PCA and both T2 beside), against its floor: numpy's forward pass and
  SPE of the same rows, one per run;
* ``replay.score`` of a 960-row file with a bias on one tag from row 160
  on, against its floor: numpy's forward pass and SPE of the same rows.

With ``--before DIR`` (a copy of the ``deployment`` folder of an earlier
commit) the same work is timed with that code in a child process, and the
sweep's JSON and the replay's scores are compared with today's.  The best
of ``--repeat`` runs counts.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAGS = ["T%02d" % i for i in range(52)]


def plant(rows, seed):
    rng = np.random.RandomState(seed)
    mixing = np.random.RandomState(0).normal(size=(4, len(TAGS)))
    factors = np.cumsum(rng.normal(scale=0.05, size=(rows, 4)), axis=0) % 2.0 - 1.0
    return 50.0 + 10.0 * np.tanh(factors.dot(mixing)) + rng.normal(scale=0.3, size=(rows, len(TAGS)))


def make_store(folder):
    """A store holding the synthetic plant's samples and model 'syn52'; the request's path."""
    from quillfern_deploy import settings
    from quillfern_deploy.cleaning import samples
    from quillfern_deploy.evaluation import default_request
    from quillfern_deploy.models import trainer

    store = os.path.join(folder, "store.sqlite")
    x = plant(3000, 1)
    times = [
        str(np.datetime64("2024-01-01T00:00:00") + np.timedelta64(60 * i, "s")).replace("T", " ") for i in range(3000)
    ]
    conn = samples.open_writable(store)
    try:
        for j, tag in enumerate(TAGS):
            samples.write_samples(conn, tag, times, x[:, j].tolist())
    finally:
        conn.close()
    with settings.module_pointed_at(store=store):
        spec = trainer.TrainingSpec(
            "syn52", store, TAGS, [(times[0], times[1999])], sampling_ms=60000, models_path=store
        )
        trainer.ModelTrainer(trainer.TrainingSettings(progress=False)).train_and_store(spec)
        request = default_request.for_model("syn52", store).record
    path = os.path.join(folder, "request.json")
    with open(path, "w") as handle:
        json.dump(request, handle)
    return store, path


def fault_frame():
    import pandas as pd

    x = plant(960, 7)
    x[160:, 3] += 4.0
    index = pd.date_range("2024-03-01", periods=960, freq="3min")
    return pd.DataFrame(x, columns=TAGS, index=index), np.arange(960) >= 160


def floor_of(record, batches):
    """numpy's forward pass and SPE of each batch of raw rows."""
    from quillfern_deploy.models import network

    info = record.model_info
    net = network.network(info["v1"], info["v2"], info["w1"], info["w2"])
    low = np.asarray(info["mindata"], dtype=float)
    span = np.asarray(info["maxdata"], dtype=float) - low
    span[span == 0] = 1.0
    layers = [(np.asarray(w), np.asarray(b)) for w, b in net.layers]
    start = time.time()
    for x in batches:
        h = (x - low) / span
        s = h
        for w, b in layers[:-1]:
            h = np.tanh(h.dot(w) + b)
        r = s - (h.dot(layers[-1][0]) + layers[-1][1])
        np.einsum("ij,ij->i", r, r)
    return time.time() - start


def measure(store, request_path, repeat, out):
    """Time the sweep and the replay with the code on this path; write their results to ``out``."""
    from quillfern_deploy import siblings

    siblings.use()
    import quillfern_evaluate

    from quillfern_deploy import settings, tasks
    from quillfern_deploy.evaluation import replay, sweep, testdata
    from quillfern_deploy.models import store as model_store

    with settings.module_pointed_at(store=store):
        with tasks.cleaning_service(store):
            test = testdata.fetch(quillfern_evaluate, tasks.load_request(request_path))
        record = model_store.load("syn52")
    frame, labels = fault_frame()
    best_sweep = best_replay = float("inf")
    for _ in range(repeat):
        start = time.time()
        result = sweep.run(quillfern_evaluate, test, progress=False, record=record)
        best_sweep = min(best_sweep, time.time() - start)
        start = time.time()
        scored = replay.score(frame, record, "fault", labels)
        best_replay = min(best_replay, time.time() - start)
    swept = result.to_dict()
    swept.pop("seconds")
    with open(out, "w") as handle:
        json.dump({"sweep": swept, "replay": scored.to_dict()}, handle, default=str, sort_keys=True)
    block, per_run = sweep.blocks(test.data.shape[0], sweep.DEFAULT_SEEDS, test.number_sample)
    batches = [test.data[(r % 5) * block : (r % 5) * block + per_run] for r in range(result.runs)]
    sweep_floor = min(floor_of(record, batches) for _ in range(repeat))
    replay_floor = min(floor_of(record, [frame.to_numpy()]) for _ in range(repeat))
    return {
        "sweep": best_sweep,
        "sweep_floor": sweep_floor,
        "runs": result.runs,
        "replay": best_replay,
        "replay_floor": replay_floor,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--before", help="a copy of an earlier commit's deployment folder, timed beside")
    parser.add_argument("--measure", nargs=3, help=argparse.SUPPRESS)  # STORE REQUEST OUT, in a child
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.measure[0], args.measure[1], args.repeat, args.measure[2])))
        return
    sys.path.insert(0, HERE)
    folder = tempfile.mkdtemp(prefix="bench-detection-paths-")
    try:
        store, request_path = make_store(folder)
        rows = []
        for label, code in [("before", args.before), ("now", HERE)]:
            if code is None:
                continue
            out = os.path.join(folder, label + ".json")
            env = dict(os.environ, PYTHONPATH=os.pathsep.join([code] + sys.path))
            child = subprocess.run(
                [
                    sys.executable,
                    os.path.abspath(__file__),
                    "--repeat",
                    str(args.repeat),
                    "--measure",
                    store,
                    request_path,
                    out,
                ],
                env=env,
                stdout=subprocess.PIPE,
                check=True,
                universal_newlines=True,
            )
            rows.append((label, json.loads(child.stdout.strip().splitlines()[-1]), out))
        print("| code | sweep | sweep floor | sweep / floor | replay | replay floor | replay / floor |")
        print("|---|---|---|---|---|---|---|")
        for label, t, _ in rows:
            print(
                "| %s | %.2f s (%d runs) | %.3f s | %.0f | %.3f s | %.4f s | %.0f |"
                % (
                    label,
                    t["sweep"],
                    t["runs"],
                    t["sweep_floor"],
                    t["sweep"] / t["sweep_floor"],
                    t["replay"],
                    t["replay_floor"],
                    t["replay"] / t["replay_floor"],
                )
            )
        if len(rows) == 2:
            (_, old, old_out), (_, new, new_out) = rows
            with open(old_out) as a, open(new_out) as b:
                same = json.load(a) == json.load(b)
            print(
                "now / before: sweep %.3f, replay %.3f; same results: %s"
                % (new["sweep"] / old["sweep"], new["replay"] / old["replay"], same)
            )
        print("cores the process may use: %d" % len(os.sched_getaffinity(0)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
