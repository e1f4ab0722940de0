"""The plant walk-through: a historian's export, taken as a user would.

The data is the historian's plant (``examples.historian``, seeded): 90
deadband live tags, two setpoints, two valves at their limit in the high
load, an analyzer holding its result, a sensor that freezes for half a day
(in 11 days), a constant and a nearly constant tag, three load regimes, every
5 minutes.  The walk-through writes the files a plant hands over:

* ``export.csv``: the first 11 days as a European spreadsheet saves them
  (``;``, decimal comma, day-first dates), with status texts where the
  historian had no value: ``Bad`` (a transmitter for an hour), ``Inp
  OutRange`` (the analyzer, now and then), ``Scan Timeout`` (every tag, for
  20 minutes); ``export_long.csv`` the same as a PI-style sampled export,
  and ``tags.csv`` the units and descriptions;
* ``after.csv``: the days after (``AFTER_DAYS``), normal operation, imported
  after training as the test period of the scenarios;
* ``upset.csv``: the day after those, with a ``fault`` label column: from its
  midday a bias on two tags and a drift on a third (``UPSET``).

Then it runs the commands a user runs: ``import`` of the export (and of the
long export into a store of its own, which reads the same), ``train`` with no
settings, ``import`` of the days after, ``scenarios`` (a bias step on each
point in turn, time-ordered, on those days: a setpoint unchanged all along is
judged by the runs training saw it rest in) and ``replay`` of the upset.
A shorter span (``days``) keeps the events at the same shares of it.
"""

import collections
import importlib
import json
import os
from typing import Any, Dict, List, NamedTuple, Tuple

import numpy as np

from quillfern_deploy.examples import historian
from quillfern_deploy.examples.tep import _step, train_step
from quillfern_deploy.output import log

MODEL_ID = "plant"
AFTER_DAYS = 2  # the days after the export: normal operation
UPSET_DAYS = 1  # then the upset's day
# (kind, sigmas): a bias of that many of the tag's standard deviations on
# the day after, or a drift growing to that many by the file's end
UPSET = (("bias", 4.0), ("bias", 4.0), ("drift", 8.0))


class PlantFiles(NamedTuple):
    """The paths of the files the walk-through writes, and what the upset is."""

    export: str
    long_export: str
    tags: str
    after: str
    upset: str
    upset_tags: List[Tuple[str, str, float]]  # (tag, kind, size in its own units)
    fault_time: str


def outage(series: historian.Series, seed: int) -> historian.Outage:
    """The status texts of the export's cells: a transmitter ``Bad`` for an
    hour, the analyzer's ``Inp OutRange`` now and then, and every tag's
    ``Scan Timeout`` for 20 minutes (a shorter span: as many hours less)."""
    rng = np.random.RandomState(seed + 1)
    share = (series.rows - 1) / float(historian.DAYS * historian.ROWS_A_DAY)
    per_hour = 60 // historian.STEP_MIN

    def rows(hours):
        return max(1, int(round(hours * per_hour * share)))

    def at(day):
        return int(round(day * share * historian.ROWS_A_DAY))

    cells = collections.OrderedDict()  # type: historian.Outage
    bad = series.live[min(3, len(series.live) - 1)]
    cells[bad] = dict((i, "Bad") for i in range(at(2.2), at(2.2) + rows(1.0)))
    analyzer = series.analyzers[0]
    cells[analyzer] = dict((int(i), "Inp OutRange") for i in rng.choice(series.rows, rows(0.5), replace=False))
    for tag in series.tags:
        cells.setdefault(tag, {}).update((i, "Scan Timeout") for i in range(at(6.3), at(6.3) + rows(20 / 60.0)))
    return cells


def write_files(series: historian.Series, folder: str, seed: int) -> PlantFiles:
    """The files of the module docstring in ``folder``, from ``series``
    (its span, then a day after and the upset's day)."""
    if not os.path.isdir(folder):
        os.makedirs(folder)
    span = range(series.rows)
    cells = outage(series, seed)
    export = historian.write_wide(os.path.join(folder, "export.csv"), series, span, cells)
    long_export = historian.write_long(os.path.join(folder, "export_long.csv"), series, span, cells)
    tags = historian.write_tags(os.path.join(folder, "tags.csv"), series)
    day = historian.ROWS_A_DAY
    after_rows = range(series.rows, series.rows + AFTER_DAYS * day)
    after = historian.write_wide(os.path.join(folder, "after.csv"), series, after_rows)
    first = after_rows[-1] + 1
    upset_rows = np.arange(first, min(first + UPSET_DAYS * day, len(series.times)))
    faulty = np.arange(len(upset_rows)) >= len(upset_rows) // 2
    rng = np.random.RandomState(seed + 2)
    chosen = [str(t) for t in rng.choice(series.live, len(UPSET), replace=False)]
    values = collections.OrderedDict((tag, v.copy()) for tag, v in series.values.items())
    upset_tags = []
    for tag, (kind, sigmas) in zip(chosen, UPSET):
        size = sigmas * float(np.std(values[tag][list(after_rows)]))
        ramp = np.cumsum(faulty) / float(max(1, faulty.sum())) if kind == "drift" else faulty.astype(float)
        values[tag][upset_rows] = (values[tag][upset_rows] + size * ramp).round(3)
        upset_tags.append((tag, kind, size))
    upset = historian.write_wide(
        os.path.join(folder, "upset.csv"),
        series._replace(values=values),
        upset_rows.tolist(),
        labels=faulty.astype(int),
    )
    fault_time = historian.time_texts(series.times[upset_rows[faulty][:1]])[0]
    return PlantFiles(export, long_export, tags, after, upset, upset_tags, fault_time)


class PlantOptions(NamedTuple):
    """The walk-through's settings: the plant's size (``live`` deadband tags
    beside its eight others, ``days`` of export), its seed, and ``train``
    for the trainer after its defaults (for example ``{"layers": [8]}``)."""

    store: str
    out: str
    live: int = 90
    days: float = historian.DAYS
    seed: int = 11
    progress: bool = True
    train: Dict[str, Any] = {}


class PlantRun(NamedTuple):
    """What each step gave: the import, the long export's import, the
    training, the scenarios and the replay (the tasks' records)."""

    files: PlantFiles
    series: historian.Series
    imported: Any
    imported_long: Any
    training: Any
    scenarios: Any
    replay: Any


def _same_samples(wide, long_):
    """One line: whether the long export read as the wide one did."""
    same = wide.samples == long_.samples and wide.missing == long_.missing
    return "the long export reads %s: %d samples of %d tags, %d of them missing" % (
        "the same" if same else "otherwise",
        sum(long_.samples.values()),
        len(long_.samples),
        sum(sum(c.values()) for c in long_.missing.values()),
    )


def run(options):
    # type: (PlantOptions) -> PlantRun
    """The whole walk-through (see the module docstring)."""
    from quillfern_deploy import settings, tasks
    from quillfern_deploy.cleaning import imports
    from quillfern_deploy.report import console, import_summary

    store, out, progress = options.store, options.out, options.progress
    extra = AFTER_DAYS + UPSET_DAYS
    # the sensor freezes for half a day in 11, from day 5
    frozen_hours = 12.0 * options.days / historian.DAYS
    series = historian.plant_series(options.live, options.seed, True, options.days, extra, frozen_hours)
    files = write_files(series, os.path.join(out, "files"), options.seed)
    log.info(
        "wrote %s: %d tags every %d minutes over %g days; the upset from %s: %s"
        % (
            os.path.dirname(files.export),
            len(series.tags),
            historian.STEP_MIN,
            options.days,
            files.fault_time,
            ", ".join("%s %s of %.3g" % (kind, tag, size) for tag, kind, size in files.upset_tags),
        )
    )

    def imported(target, paths, tags_file=None, format="wide"):
        args = ["--store", target] + (["--format", format] if format != "wide" else [])
        args += (["--tags-file", tags_file] if tags_file else []) + paths
        options_ = imports.ImportOptions(format=format, tags_file=tags_file, progress=progress)

        def work():
            result = imports.import_files(target, paths, options_)
            log.info(import_summary.render(result))
            return result

        return _step("import", args, work)

    long_store = os.path.join(out, "long.sqlite")
    for path in (store, long_store):
        # a run of its own: an earlier run's samples go, from the example's own folder only
        if os.path.exists(path) and os.path.dirname(os.path.abspath(path)) == os.path.abspath(out):
            os.remove(path)
    with settings.module_pointed_at(store=store):
        wide = imported(store, [files.export], files.tags)
        long_ = imported(long_store, [files.long_export], files.tags, "long")
        log.info(_same_samples(wide, long_))
        trained = train_step(store, MODEL_ID, options.train, progress)
        # the day after training is the scenarios' test period
        imported(store, [files.after])
        module = importlib.import_module("quillfern_evaluate")
        study = tasks.StudyOptions(MODEL_ID, out_dir=out, progress=progress, serve_store=store)
        scenarios = _step(
            "scenarios",
            [MODEL_ID, "--store", store, "--serve", "--out", out],
            lambda: tasks.scenarios(module, tasks.ScenariosOptions(study)),
        )
        log.info(console.scenarios(scenarios))
        replay_json = os.path.join(out, "replay.json")
        replay = tasks.ReplayOptions(
            MODEL_ID,
            [files.upset],
            label_column="fault",
            json_path=replay_json,
            report_path=os.path.join(out, "replay.html"),
            progress=progress,
        )
        replayed = _step(
            "replay",
            [MODEL_ID, files.upset, "--store", store, "--label-column", "fault", "--json-out", replay_json],
            lambda: tasks.replay(replay),
        )
        log.info(console.replay(replayed))
    return PlantRun(files, series, wide, long_, trained, scenarios, replayed)


def _share(value):
    return "-" if value is None else "%.1f %%" % (100 * value)


def replay_files(out: str) -> List[Dict[str, Any]]:
    """The per-file scores ``replay`` wrote into ``out``."""
    with open(os.path.join(out, "replay.json")) as handle:
        return list(json.load(handle)["files"])


def summary(out: str) -> str:
    """One line a replayed file: each model's detection and false-alarm rates at its limit."""
    lines = []
    for entry in replay_files(out):
        rates = "; ".join(
            "%s FDR %s, FAR %s" % (model.upper(), _share(entry[model]["fdr"]), _share(entry[model]["far"]))
            for model in ("aann", "pca")
        )
        lines.append("%s: %s" % (os.path.basename(entry["file"]), rates))
    return "\n".join(lines)
