"""Time the replay of recorded files against its floor and its earlier reconstruction (not a test).

    PYTHONPATH=deployment:BUILD python deployment/bench/bench_replay.py --store out/tep/tep.sqlite \\
        --model tep --label-column fault out/tep/files/idv*.csv [--repeat N]

Reads the files as ``replay`` does, then times ``replay.score`` of each:

* now: each row's reconstruction stopped at its own convergence
  (``network.sbsr_each``), as ``replay`` runs it;
* before: the routine's reconstruction (``network.sbsr``: every row of a
  variable until the last has converged), as ``replay`` ran it before,
  with its variables on threads and on one thread (as before they were
  shared out);
* the floor: numpy's forward pass and SPE of the same rows.

Best of ``--repeat`` per file, summed over the files; the scores' JSON of
now and before are compared (they must be the same).
"""

import argparse
import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "bench"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store", required=True)
    parser.add_argument("--model", default="tep")
    parser.add_argument("--label-column", default="fault")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    from bench_detection_paths import floor_of

    from quillfern_deploy import settings
    from quillfern_deploy.cleaning import imports
    from quillfern_deploy.evaluation import replay
    from quillfern_deploy.models import network
    from quillfern_deploy.models import store as model_store

    with settings.module_pointed_at(store=args.store):
        record = model_store.load(args.model)
    reading = imports.DEFAULT_READ._replace(label_column=args.label_column)
    frames = replay.read_files(args.files, record, reading=reading)
    each = network.sbsr_each

    def timed(reconstruct):
        network.sbsr_each = reconstruct
        try:
            total, scores = 0.0, []
            for name, frame, _, _ in frames:
                best = float("inf")
                for _ in range(args.repeat):
                    start = time.perf_counter()
                    scored = replay.score(frame, record, name, None, None, args.label_column)
                    best = min(best, time.perf_counter() - start)
                total += best
                scores.append(json.dumps(scored.to_dict(), sort_keys=True, default=str))
            return total, scores
        finally:
            network.sbsr_each = each

    now, now_scores = timed(each)
    before, before_scores = timed(network.sbsr)
    with network.column_threads(1):
        loop, loop_scores = timed(network.sbsr)
    points = list(record.points)
    floor = sum(
        min(floor_of(record, [frame.loc[:, points].to_numpy(dtype=float)]) for _ in range(args.repeat))
        for _, frame, _, _ in frames
    )
    rows = sum(frame.shape[0] for _, frame, _, _ in frames)
    print("| | seconds (%d files, %d rows) | / floor | / before |" % (len(frames), rows))
    print("|---|---|---|---|")
    print("| before, one thread (rows kept together) | %.3f | %.0f | 1 |" % (loop, loop / floor))
    print("| before, variables on threads | %.3f | %.0f | %.3f |" % (before, before / floor, before / loop))
    print("| now (each row stops) | %.3f | %.0f | %.3f |" % (now, now / floor, now / loop))
    print("| floor (numpy forward pass and SPE) | %.4f | 1 | |" % floor)
    same = now_scores == before_scores == loop_scores
    print("same scores: %s" % same)
    print("cores the process may use: %d" % network.available_cores())
    return 0 if same else 1


if __name__ == "__main__":
    np.seterr(all="ignore")
    sys.exit(main())
