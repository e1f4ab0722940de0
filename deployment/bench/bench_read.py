"""Time reading the sample store back (not a test).

    PYTHONPATH=deployment python deployment/bench/bench_read.py [--samples 10000000] [--tags 100] [--repeat 3]

Writes ``--samples`` samples (``--tags`` tags at 1 minute, 1 % of them
missing) once into a store of the chunk layout (``samples.write_many``), once
into one of the earlier one-row-a-sample layout (the bench's own
``write_rows``, as earlier versions wrote it; left out above 2 M samples
unless ``--old``, as it takes minutes) and once into a Parquet file (columns
tag as a category, time as int64 seconds, value), and times, single-threaded,
in one run:

* read_parquet: ``pandas.read_parquet`` of the file, every column;
* read_series: ``samples.read_series`` of every tag over its whole span, what
  ``train`` and ``replay`` do;
* copy: the service's first copy (``SampleCopy.fill`` with a budget that
  holds every tag);
* before: read_series on the earlier layout's store (the same code reads it).

The steps alternate; the best of ``--repeat`` runs counts.
"""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_import import write_rows  # noqa: E402
from quillfern_deploy import timestamps  # noqa: E402
from quillfern_deploy.cleaning import samples  # noqa: E402

START = 1596240000  # 2020-08-01 00:00:00


def columns(count, tags, seed=0):
    rng = np.random.RandomState(seed)
    per_tag = count // tags
    names = np.repeat(np.array(["PLANT.TAG%03d.PV" % j for j in range(tags)], dtype=object), per_tag)
    seconds = np.tile(START + 60 * np.arange(per_tag, dtype=np.int64), tags)
    values = (50.0 + 10.0 * rng.standard_normal(per_tag * tags)).round(3)
    values[rng.uniform(size=len(values)) < 0.01] = np.nan
    return names, seconds, values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=10000000)
    parser.add_argument("--tags", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--old", action="store_true", help="the earlier layout's store at any size")
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    try:
        names, seconds, values = columns(args.samples, args.tags)
        tags = sorted(set(names.tolist()))
        new = os.path.join(folder, "chunks.sqlite")
        conn = samples.open_writable(new)
        started = time.perf_counter()
        samples.write_many(conn, names, seconds, values)
        wrote = time.perf_counter() - started
        conn.close()
        parquet = os.path.join(folder, "samples.parquet")
        frame = pd.DataFrame({"tag": pd.Categorical(names), "time": seconds, "value": values})
        frame.to_parquet(parquet, index=False)
        old = None
        if args.old or args.samples <= 2000000:
            old = os.path.join(folder, "rows.sqlite")
            conn = samples.open_writable(old)
            texts = np.array(
                [t.replace("T", " ") for t in np.datetime_as_string(seconds.astype("datetime64[s]")).tolist()],
                dtype=object,
            )
            write_rows(conn, names, texts, values)
            conn.close()
        first = timestamps.from_seconds(int(seconds.min()))
        last = timestamps.from_seconds(int(seconds.max()))

        def read_all(path):
            conn = samples.open_readonly(path)
            try:
                got = sum(len(samples.read_series(conn, tag, first, last)[0]) for tag in tags)
            finally:
                conn.close()
            assert got == len(seconds), got

        def copy():
            made = samples.SampleCopy(new, 10**12)
            conn = samples.open_readonly(new)
            try:
                made.refresh(None, conn)
                assert made.fill(None, conn)
            finally:
                conn.close()
            assert len(made.tags) == len(tags)

        steps = [
            ("read_parquet", lambda: pd.read_parquet(parquet)),
            ("read_series, chunks", lambda: read_all(new)),
            ("copy, chunks", copy),
        ]
        if old is not None:
            steps.append(("before: read_series, one row a sample", lambda: read_all(old)))
        best = {}
        for _ in range(args.repeat):
            for name, step in steps:
                started = time.perf_counter()
                step()
                best[name] = min(best.get(name, float("inf")), time.perf_counter() - started)
        sizes = dict((name, os.path.getsize(path)) for name, path in (("chunks", new), ("rows", old)) if path)
    finally:
        shutil.rmtree(folder)
    print(
        "%d samples of %d tags; write_many %.2f s; %.1f bytes a sample in the chunk store%s; pandas %s, Python %s"
        % (
            len(seconds),
            len(tags),
            wrote,
            sizes["chunks"] / len(seconds),
            "" if "rows" not in sizes else ", %.1f in the earlier one" % (sizes["rows"] / len(seconds)),
            pd.__version__,
            sys.version.split()[0],
        )
    )
    print("| step | best of %d | / read_parquet |" % args.repeat)
    print("|---|---|---|")
    for name, _ in steps:
        print("| %s | %.3f s | %.2f |" % (name, best[name], best[name] / best["read_parquet"]))


if __name__ == "__main__":
    main()
