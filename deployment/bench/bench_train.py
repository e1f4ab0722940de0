"""Time ``train`` on the Tennessee Eastman benchmark, 52 tags (not a test).

    PYTHONPATH=deployment python deployment/bench/bench_train.py [--data FOLDER] [--repeat 3]

Imports the two normal runs (d00, d00_te) into a temporary store, as the
walk-through does, then times the whole ``train`` command with its
defaults, each run a fresh process:

* default: the environment as it is (BLAS free to start its thread pool;
  the trainer caps it to one thread while it fits);
* floor: ``OMP_NUM_THREADS``, ``OPENBLAS_NUM_THREADS`` and
  ``MKL_NUM_THREADS`` at 1 -- the same work with no pool at all, the
  fastest way this training runs.

The two alternate; minimum, median and maximum of ``--repeat`` runs each,
and the ratio of the medians.  The data folder defaults to the one
``scripts/tep-data`` fills (or ``QUILLFERN_TEP_DATA``).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOYMENT = os.path.dirname(HERE)
sys.path.insert(0, DEPLOYMENT)

from quillfern_deploy.examples import tep  # noqa: E402

ONE_THREAD = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def command(*args):
    return [sys.executable, "-m", "quillfern_deploy"] + list(args)


def run(args, env):
    started = time.time()
    done = subprocess.run(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (" ".join(args), done.stderr.decode()))
    return time.time() - started


def figures(times):
    times = sorted(times)
    return times[0], times[len(times) // 2], times[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default=os.environ.get("QUILLFERN_TEP_DATA"))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    folder = tep.data_folder(args.data)
    work = tempfile.mkdtemp(prefix="bench-train-")
    try:
        files = tep.write_files(folder, os.path.join(work, "files"), ())
        store = os.path.join(work, "tep.sqlite")
        env = dict(os.environ)
        env["PYTHONPATH"] = DEPLOYMENT + os.pathsep + env.get("PYTHONPATH", "")
        for name in ONE_THREAD:
            env.pop(name, None)
        run(command("import", "--store", store, "--tags-file", files.tags, "--no-progress", *files.train), env)
        floor_env = dict(env, **{name: "1" for name in ONE_THREAD})
        train = command("train", "--store", store, "--model-id", "bench")
        default, floor = [], []
        for _ in range(max(1, args.repeat)):
            default.append(run(train, env))
            floor.append(run(train, floor_env))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name, times in (("default", default), ("floor (one BLAS thread)", floor)):
        print("%-24s min %.1f s  median %.1f s  max %.1f s" % ((name,) + figures(times)))
    print("default / floor (medians): %.2f" % (figures(default)[1] / figures(floor)[1]))


if __name__ == "__main__":
    main()
