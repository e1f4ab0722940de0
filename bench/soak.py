"""Memory soak of quillfern_evaluate: many calls of main, aann and isnumber,
mixing the success path with every failure kind, and what stays behind.

    python bench/soak.py [--calls 20000] [--warmup 2000] [--build-dir DIR]

Each round calls main once (the kinds in turn: success, store raising,
malformed requests, bad replies of the local cleaning server, refused
connection, routine raising or returning too few values, the training-
period fallback), aann once (success and its error paths in turn) and
isnumber once.  The cleaning server is the test suite's, run in a child
process so that its threads do not count here.

Reported: resident memory and the interpreter's allocated blocks every
1,000 rounds; after the warm-up, the growth per 1,000 rounds (least-squares
slope); and whether the reference counts of the inputs moved.  Exit status
1 when a reference count moved or resident memory grew by more than
--max-growth-kb per 1,000 rounds after the warm-up.
"""

import argparse
import gc
import json
import os
import resource
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
sys.path[:0] = [TESTS, os.path.join(ROOT, "deployment")]
from quillfern_deploy import siblings  # noqa: E402

siblings.use()

import numpy as np  # noqa: E402

import support  # noqa: E402

empty_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def resident_kb():
    with open("/proc/self/statm") as fh:
        pages = int(fh.read().split()[1])
    return pages * resource.getpagesize() // 1024


class Store:
    def __init__(self, record):
        self.record = record
        self.refuse = False

    def get_model_by_ID(self, model_id):
        if self.refuse:
            raise ValueError("no such model: %r" % (model_id,))
        return self.record

    get_model_by_id_and_version = lambda self, model_id, version: self.get_model_by_ID(model_id)  # noqa: E731


class Routine:
    def __init__(self):
        self.mode = "rates"

    def __call__(self, fault_sample, fault_magnitude, *rest):
        if self.mode == "raise":
            raise RuntimeError("detection failed")
        values = (
            fault_sample * 0,
            float(fault_sample.mean()) / 100.0,
            0.0015,
            fault_sample.mean(axis=0),
            [0.0025],
            0.9,
            (fault_sample**2).sum(axis=1),
            fault_sample,
        )
        return values[:7] if self.mode == "short" else values


GOOD = json.dumps(support.cleaning_reply()).encode()
TRAINING = support.example_request()
del TRAINING["Test_Data"]["time"]
MALFORMED = [
    dict(support.example_request(), uplow=None),
    dict(support.example_request(), assess=[{"low_f": "1"}]),
    {"Model_id": "1274"},
    dict(support.example_request(), number_sample="x", expand=False),
]
BAD_REPLIES = [
    (b"<html><body>502 Bad Gateway</body></html>", 502, "text/html"),
    (json.dumps(dict(support.cleaning_reply(), ClearData=[[1.0, 2.0], [3.0]])).encode(), 200, "application/json"),
    (GOOD[: len(GOOD) // 2], 200, "application/json"),
    (GOOD.replace(b"20.5", b"NaN"), 200, "application/json"),
    (b"[1, 2, 3]", 200, "application/json"),
    (json.dumps({"ClearData": [], "TimeData": []}).encode(), 200, "application/json"),
]
MAIN_KINDS = [
    "success",
    "store raising",
    "malformed",
    "bad reply",
    "refused",
    "routine raising",
    "routine short",
    "training periods",
]


def aann_cases(model):
    data = np.arange(180, dtype=float).reshape(6, 30).T
    times = np.array(["t%d" % i for i in range(30)]).reshape(30, 1)
    base = dict(
        model=model,
        LockVariable=[0],
        Data_origin=data,
        number_sample=5,
        number_fault_variable=1,
        low_f=[-3.96, 0, 0, 0, 0, 0],
        high_f=[-3.96, 0, 0, 0, 0, 0],
        Test_type="FAI",
        Limit_value=0.0,
        time_data=times,
        spe_recon=False,
    )
    return [
        ("success", base),
        ("drawn rows", dict(base, expand=False)),
        ("too few bounds", dict(base, low_f=[0.0], high_f=[0.0])),
        ("count beyond rows", dict(base, number_sample=99, expand=False)),
        ("model without keys", dict(base, model={})),
        ("unknown keyword", dict(base, bogus=1)),
        ("infinite range", dict(base, low_f=[-np.inf] + [0.0] * 5)),
        ("one-dimensional times", dict(base, time_data=np.zeros(30))),
    ], [data, times, base["low_f"], base["high_f"], model]


def slope(points):
    """Least-squares growth per unit of x."""
    xs = np.array([p[0] for p in points], dtype=float)
    ys = np.array([p[1] for p in points], dtype=float)
    return float(np.polyfit(xs, ys, 1)[0]) if len(points) > 1 else 0.0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=20000, help="rounds (each: main, aann, isnumber)")
    parser.add_argument("--warmup", type=int, default=2000, help="rounds before growth is measured")
    parser.add_argument(
        "--build-dir",
        default=os.environ.get("QUILLFERN_BUILD_DIR"),
        help="folder holding the built module (default: the installed one)",
    )
    parser.add_argument(
        "--max-growth-kb",
        type=float,
        default=64.0,
        help="resident growth per 1,000 rounds after the warm-up that fails the soak",
    )
    args = parser.parse_args(argv)
    if args.build_dir:
        sys.path.insert(0, os.path.abspath(args.build_dir))
    os.environ.setdefault("MPLBACKEND", "Agg")
    import quillfern_evaluate as qe

    server = support.ChildCleaningServer()
    record = support.model_record()
    store, routine = Store(record), Routine()
    settings = support.Settings(server.host, timeout=(5, 30))
    refused = "127.0.0.1:%d" % support.free_port()
    qe.PCA_Test, qe.AANN_SF_SBSRB, qe.config = store, routine, settings
    request = support.example_request()
    cases, aann_inputs = aann_cases(record["para"]["Model_info"])
    limits = [["-3", "10"], ["1.5", "2"], ["3", 3], 7]
    # The int 7 among the limits is the interpreter's shared small int, whose
    # count moves with any code that uses a 7: only the lists are watched.
    watched = (
        [request, request["Test_Data"], request["assess"], TRAINING, record, record["para"], store, settings]
        + MALFORMED
        + aann_inputs
        + [x for x in limits if isinstance(x, list)]
    )
    refs_before = None

    outcomes = {}
    samples = []
    started = time.time()
    print("%8s %12s %14s %10s" % ("rounds", "resident KB", "alloc. blocks", "seconds"))
    for i in range(args.calls):
        kind = MAIN_KINDS[i % len(MAIN_KINDS)]
        store.refuse = kind == "store raising"
        routine.mode = {"routine raising": "raise", "routine short": "short"}.get(kind, "rates")
        settings._CLEAN_IP = refused if kind == "refused" else server.host
        if kind == "bad reply":
            server.set_reply(*BAD_REPLIES[(i // len(MAIN_KINDS)) % len(BAD_REPLIES)])
        else:
            server.set_reply(GOOD)
        this = {"malformed": MALFORMED[(i // len(MAIN_KINDS)) % len(MALFORMED)], "training periods": TRAINING}.get(
            kind, request
        )
        out = qe.main(this)
        outcome = "result" if type(out) is dict else out[0]["msg"].rstrip().splitlines()[-1].split(":")[0]
        outcomes[(kind, outcome)] = outcomes.get((kind, outcome), 0) + 1

        name, kwargs = cases[i % len(cases)]
        try:
            qe.aann(**kwargs)
            outcome = "result"
        except Exception as exc:
            outcome = type(exc).__name__
        outcomes[("aann " + name, outcome)] = outcomes.get(("aann " + name, outcome), 0) + 1
        try:
            qe.isnumber(limits[i % len(limits)])
        except Exception:
            pass
        assert sys.exc_info() == (None, None, None)

        if i + 1 == args.warmup:
            gc.collect()
            refs_before = [sys.getrefcount(x) for x in watched]
        if (i + 1) % 1000 == 0:
            gc.collect()
            # CPython's type attribute cache keeps the names of up to 4096
            # lookups alive, chosen from 3.10 on by where each name lies:
            # thousands of blocks that come and go with the allocator and are
            # no leak (see tests/test_reliability_leaks.py).
            empty_type_cache()
            rss, blocks = resident_kb(), sys.getallocatedblocks()
            print("%8d %12d %14d %10.1f" % (i + 1, rss, blocks, time.time() - started))
            sys.stdout.flush()
            if i + 1 >= args.warmup:
                samples.append((i + 1, rss, blocks))
    server.close()
    gc.collect()
    refs_after = [sys.getrefcount(x) for x in watched]

    print("\noutcomes (kind, outcome: calls):")
    for (kind, outcome), n in sorted(outcomes.items()):
        print("  %-28s %-34s %6d" % (kind, outcome, n))
    rss_growth = slope([(x / 1000.0, rss) for x, rss, _ in samples])
    block_growth = slope([(x / 1000.0, blocks) for x, _, blocks in samples])
    moved = [(i, b, a) for i, (b, a) in enumerate(zip(refs_before or [], refs_after)) if a != b]
    print(
        "\nafter the warm-up of %d rounds: resident %+.1f KB and %+.1f allocated blocks per 1,000 rounds"
        % (args.warmup, rss_growth, block_growth)
    )
    print("reference counts of the %d inputs: %s" % (len(watched), "unchanged" if not moved else moved))
    print("%.1f s for %d rounds" % (time.time() - started, args.calls))
    return 1 if moved or rss_growth > args.max_growth_kb else 0


if __name__ == "__main__":
    sys.exit(main())
