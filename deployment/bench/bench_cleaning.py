"""Time the cleaning rules on the example request (not a test).

    PYTHONPATH=deployment python deployment/bench/bench_cleaning.py [--store PATH] [--repeat N]

Seeds the demo plant in a temporary store (or reads ``--store``), loads the
raw samples of the example request's six tags and two test periods into
memory once, and times ``cleaning.clean`` on them, single-threaded:

* rules: the default settings (maximum hold, flatline, spikes, constraint);
* floor: the same request with the hold unlimited, the spike filter off and
  no flatline check -- resampling on the grid, the constraint and the reply
  lists, the work any cleaning of this request does.

Both alternate; the best of ``--repeat`` runs counts.
"""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quillfern_deploy import demo_data  # noqa: E402
from quillfern_deploy.models import trainer  # noqa: E402
from quillfern_deploy.cleaning import rules as cleaning, samples  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--store")
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    folder = None
    path = args.store
    if path is None:
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "store.sqlite")
        demo_data.seed_database(path)
    try:
        periods = [tuple(p.split(",")) for p in demo_data.TEST_TIME.split(";")]
        request = trainer.training_request(list(demo_data.TAGS), periods, "[QX7_40MAG20CE102]>20")
        conn = samples.open_readonly(path)
        cache = {}

        def read(tag, start, end):
            key = (tag, start, end)
            if key not in cache:
                cache[key] = samples.read_series(conn, tag, start, end)
            return cache[key]

        floor_settings = cleaning.DEFAULT_SETTINGS._replace(max_hold_s=0.0, spike_k=0.0)
        floor_request = request._replace(items=[i._replace(clear_dead_zone=False) for i in request.items])
        work = (("rules", request, cleaning.DEFAULT_SETTINGS), ("floor", floor_request, floor_settings))
        best = {}
        replies = {}
        for _ in range(args.repeat):
            for name, req, settings in work:
                started = time.perf_counter()
                replies[name] = cleaning.clean(req, read, settings)
                best[name] = min(best.get(name, float("inf")), time.perf_counter() - started)
        conn.close()
    finally:
        if folder:
            shutil.rmtree(folder)
    raw = sum(len(v[0]) for v in cache.values())
    print("| work | rows kept | best of %d |" % args.repeat)
    print("|---|---|---|")
    for name, _, _ in work:
        print(
            "| %s | %d of %d | %.2f ms |"
            % (name, replies[name]["AfterCleanSamNum"], replies[name]["BeforeCleanSamNum"], 1000 * best[name])
        )
    print(
        "rules / floor: %.2f  (%d raw samples, removed %s)"
        % (best["rules"] / best["floor"], raw, dict(replies["rules"]["RemovedSamNum"]))
    )


if __name__ == "__main__":
    main()
