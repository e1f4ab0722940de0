"""Time ``import`` on a historian export of 1 M samples (not a test).

    PYTHONPATH=deployment python deployment/bench/bench_import.py [--rows 10000] [--tags 100] [--repeat 3]

(the figures in docs/speed.md: ``--rows 20000 --repeat 5``, 2 M samples,
pinned to two cores with ``taskset -c 2,3``).

Writes a wide CSV into a temporary folder (``--rows`` 5-minute rows x
``--tags`` tags; a tenth of the tags carry status texts, "Bad", "Inp
OutRange" and "Scan Timeout", in 1 % of their cells, another tenth empty
cells) and times in one run, numpy on one thread (pandas 3.1's read_csv
parses a whole file on threads, one a core the process may use, and so
does the import's reading):

* read_csv: ``pandas.read_csv`` of the file with its defaults -- reading
  the file and nothing else;
* import: ``imports.import_files`` into a new store (reading, counting,
  writing, committing), and its reading part alone (``read_cells``), also
  the careful way, every chunk's columns typed whole, that the quick one
  falls back to (what the reading did before it);
* before: what import did with the one-row-a-sample layout of earlier
  versions -- the same reading part, the time texts, then the rows written
  333 a statement into ``samples(tag, time, value)`` (``write_rows``, the
  earlier ``write_many``), one transaction.

The steps alternate; the best of ``--repeat`` runs counts.  Prints the
import's time against read_csv and against before.
"""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse  # noqa: E402
import shutil  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quillfern_deploy.cleaning import imports, samples  # noqa: E402

STATUS_TEXTS = ("Bad", "Inp OutRange", "Scan Timeout")


def write_export(path, rows, tags, seed=0):
    rng = np.random.RandomState(seed)
    values = (50.0 + 10.0 * rng.standard_normal((rows, tags))).round(3)
    cells = values.astype(object)
    tenth = max(1, tags // 10)
    for j in range(tenth):
        hit = rng.uniform(size=rows) < 0.01
        cells[hit, j] = rng.choice(STATUS_TEXTS, hit.sum())
    for j in range(tenth, 2 * tenth):
        cells[rng.uniform(size=rows) < 0.01, j] = ""
    frame = pd.DataFrame(cells, columns=["PLANT.TAG%03d.PV" % j for j in range(tags)])
    frame.insert(0, "Time", pd.date_range("2020-08-01", periods=rows, freq="5min").strftime("%Y-%m-%d %H:%M:%S"))
    frame.to_csv(path, index=False)
    return path


def empty_store(path):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    conn = samples.open_writable(path)
    return conn


OLD_INSERT = "INSERT OR REPLACE INTO samples (tag, time, value) VALUES (?, ?, ?)"
OLD_BATCH = 333  # 999 parameters a statement
OLD_SLICE = 300 * OLD_BATCH


def write_rows(conn, tags, times, values):
    """The earlier layout's writer: one row a sample, ``OLD_BATCH`` rows a
    statement, one transaction."""
    numbers = np.asarray(values, dtype=float)
    count = len(numbers)
    many = OLD_INSERT + ", (?, ?, ?)" * (OLD_BATCH - 1)
    with conn:
        for start in range(0, count, OLD_SLICE):
            stop = min(count, start + OLD_SLICE)
            part = numbers[start:stop]
            rows = np.empty((stop - start, 3), dtype=object)
            rows[:, 0] = tags[start:stop]
            rows[:, 1] = times[start:stop]
            rows[:, 2] = part.tolist()
            rows[np.isnan(part), 2] = None
            whole = (stop - start) // OLD_BATCH * OLD_BATCH
            conn.executemany(many, rows[:whole].reshape(-1, 3 * OLD_BATCH).tolist())
            conn.executemany(OLD_INSERT, rows[whole:].tolist())
    return count


def careful(path):
    quick = imports._QUICK_PARSE
    imports._QUICK_PARSE = False
    try:
        return imports.read_cells(path)
    finally:
        imports._QUICK_PARSE = quick


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10000)
    parser.add_argument("--tags", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    try:
        export = write_export(os.path.join(folder, "export.csv"), args.rows, args.tags)
        size = os.path.getsize(export)
        store = os.path.join(folder, "store.sqlite")
        missing = int(np.isnan(imports.read_cells(export).values).sum())

        def read_csv():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # its note on the columns of mixed types
                pd.read_csv(export)

        def import_():
            empty_store(store).close()
            imports.import_files(store, [export])

        def before():
            conn = empty_store(store)
            cells = imports.read_cells(export)
            write_rows(conn, np.array(cells.tags, dtype=object)[cells.tag], cells.time_texts(), cells.values)
            conn.close()

        steps = (
            ("read_csv", read_csv),
            ("import", import_),
            ("import: reading part", lambda: imports.read_cells(export)),
            ("import: reading part, the careful way", lambda: careful(export)),
            ("before: one row a sample", before),
        )
        best = {}
        for _ in range(args.repeat):
            for name, step in steps:
                started = time.perf_counter()
                step()
                best[name] = min(best.get(name, float("inf")), time.perf_counter() - started)
        empty_store(store).close()
        imports.import_files(store, [export])
        conn = samples.open_readonly(store)
        stored = samples.count_samples(conn)
        conn.close()
        stored_bytes = os.path.getsize(store)  # the last close checkpointed the log into it
    finally:
        shutil.rmtree(folder)
    print(
        "%d rows x %d tags, %d samples (%d missing), %.1f MB of CSV; pandas %s, Python %s"
        % (
            args.rows,
            args.tags,
            stored,
            missing,
            size / 1e6,
            pd.__version__,
            sys.version.split()[0],
        )
    )
    print("| step | best of %d |" % args.repeat)
    print("|---|---|")
    for name, _ in steps:
        print("| %s | %.3f s |" % (name, best[name]))
    print(
        "import / read_csv: %.2f;  import / before: %.2f;  %d samples stored, %.1f bytes a sample on disk"
        % (
            best["import"] / best["read_csv"],
            best["import"] / best["before: one row a sample"],
            stored,
            stored_bytes / stored,
        )
    )


if __name__ == "__main__":
    main()
