"""Time ``train`` on the Tennessee Eastman benchmark, 52 tags (not a test).

    PYTHONPATH=deployment taskset -c 0-5 python deployment/bench/bench_train.py [--data FOLDER] [--repeat 3]

Imports the two normal runs (d00, d00_te) into a temporary store, as the
walk-through does, then trains the model as ``train`` does with its
defaults (``tasks.train``, the command's task), each run a fresh process:

* serial: ``TrainingSettings(workers=1)``, the six fits one after another
  in this process, as ``train`` fitted before the fits ran in parallel;
* parallel: the default, the fits in worker processes over the cores the
  process may use (give them with ``taskset``).

The two alternate, so that both meet the same load; minimum, median and
maximum of ``--repeat`` runs each, the ratio of the medians, and a check
that both chose the same weight decay and the same weights.  The data
folder defaults to the one ``scripts/tep-data`` fills (or
``QUILLFERN_TEP_DATA``).
"""

import argparse
import json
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

# what the command runs, with one setting of the trainer's changed
TRAIN = """
import hashlib, json, sys
from quillfern_deploy import tasks
from quillfern_deploy.models import trainer
workers = None if sys.argv[2] == "default" else int(sys.argv[2])
options = tasks.TrainOptions("bench", settings=trainer.TrainingSettings(workers=workers, progress=False))
trained = tasks.train(sys.argv[1], options)
info = trained.record["para"]["Model_info"]
weights = json.dumps([info[k] for k in ("v1", "v2", "w1", "w2")]).encode()
print(json.dumps({"alpha": info["convergence"]["alpha"], "sigma": info["sigma"],
                  "weights": hashlib.sha256(weights).hexdigest()}))
"""


def command(*args):
    return [sys.executable, "-m", "quillfern_deploy"] + list(args)


def run(args, env):
    started = time.time()
    done = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (" ".join(args), done.stderr.decode()))
    return time.time() - started, done.stdout.decode()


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
    variants = (("serial (workers=1)", "1"), ("parallel (default)", "default"))
    times = {name: [] for name, _ in variants}
    chosen = {}
    try:
        files = tep.write_files(folder, os.path.join(work, "files"), ())
        store = os.path.join(work, "tep.sqlite")
        env = dict(os.environ)
        env["PYTHONPATH"] = DEPLOYMENT + os.pathsep + env.get("PYTHONPATH", "")
        for name in ONE_THREAD:
            env.pop(name, None)
        run(command("import", "--store", store, "--tags-file", files.tags, "--no-progress", *files.train), env)
        for _ in range(max(1, args.repeat)):
            for name, workers in variants:
                seconds, out = run([sys.executable, "-c", TRAIN, store, workers], env)
                times[name].append(seconds)
                chosen.setdefault(name, set()).add(out.strip().splitlines()[-1])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("cores: %d (os.sched_getaffinity)" % len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else "")
    for name, _ in variants:
        print("%-20s min %.1f s  median %.1f s  max %.1f s" % ((name,) + figures(times[name])))
    serial, parallel = (figures(times[name])[1] for name, _ in variants)
    print("parallel / serial (medians): %.2f" % (parallel / serial))
    models = set().union(*chosen.values())
    if len(models) != 1:
        raise SystemExit("the variants chose different models: %s" % sorted(models))
    print("same model every run: weight decay %(alpha)g, SPE limit %(sigma).5f" % json.loads(models.pop()))


if __name__ == "__main__":
    main()
