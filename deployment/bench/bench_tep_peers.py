"""Tennessee Eastman: the project's AANN and PCA beside peers, under one protocol (not a test).

    PYTHONPATH=deployment python deployment/bench/bench_tep_peers.py [--data DIR] [--json OUT] [--explore]

Every detector is trained on the rows ``train`` trains on: d00 and d00_te
imported into a temporary store and cleaned as ``train`` cleans them (the
project's AANN and PCA through ``ModelTrainer(TrainingSettings()).fit``, so
with ``train``'s defaults).  The peers, written with scikit-learn, are
plain autoencoders on autoscaled rows (one tanh hidden layer of 17, and
60-25-60), autoscaled PCA with as many components as the AANN's bottleneck
has neurons, and dynamic PCA (each row with its two predecessors,
autoscaled, 90 % of the variance).

The protocol, the same for every statistic of every detector:

* the 21 fault files dNN_te (960 rows, the fault from row 160 on) are scored;
* the threshold for file f is matched at 1 % on the normal rows (0..159) of
  the other 20 files pooled (:func:`matched_threshold`), so the normal rows
  a rate is reported on never set its own threshold (leave one file out);
* FDR is the share of rows 160..959 above it, FAR that of rows 0..159,
  false alarms a day the alarm episodes (an alarm that stays on counts
  once) over the normal rows' hours, the delay the minutes from row 160 to
  the first alarm on or after it (:func:`file_rates`).

The second table is the model test's: a bias of 6 standard deviations of
the tag (``BIAS_STDS``) on one tag at a time over the normal rows of every
file, scored at the same leave-one-file-out thresholds.

``--explore`` adds AANN variants (bottleneck widths about the default's, a
narrower mapping, the one-layer network, other shares and ranges of the
offset copies and none) trained by the same trainer, and
wider and lagged plain autoencoders.  Results: ``--json`` (default
deployment/bench/results/tep_peers.json) and the markdown tables on stdout.
"""

import argparse
import collections
import json
import os
import sys
import tempfile
import time
import typing
import warnings
from typing import Any, Callable, Dict, List, Optional, Sequence

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quillfern_deploy.examples import tep  # noqa: E402

FAR_TARGET = 0.01
FAULT_ROW = tep.FAULT_ROW
STEP_MIN = tep.STEP_S / 60.0
BIAS_STDS = 6.0
OBSERVABLE = tuple(f for f in tep.FAULTS if f not in tep.UNOBSERVABLE)
LAGS = 2
HERE = os.path.dirname(os.path.abspath(__file__))
OFFSET_VARIANTS = (
    {"offset_share": 0.0},
    {"offset_share": 0.1},
    {"offset_share": 0.5},
    {"offset_spreads": (4.0, 10.0)},
    {"offset_spreads": (6.0, 12.0)},
    {"hidden": 17, "offset_share": 0.25},
    {"hidden": 30, "offset_share": 0.25},
)  # type: Sequence[Dict[str, Any]]

# statistic name -> (n,) values for the raw rows of one file; NaN where a
# lagged detector has no score (the first rows of a file)
Scorer = Callable[[np.ndarray], Dict[str, np.ndarray]]


class FileRates(typing.NamedTuple):
    """One statistic on one file at one threshold."""

    fdr: float
    far: float
    false_alarms_a_day: float
    delay_min: Optional[float]  # None: no alarm on the faulty rows


def matched_threshold(normal: Sequence[np.ndarray], leave_out: int, far: float = FAR_TARGET) -> float:
    """The threshold matched at ``far`` on the pooled normal values of every
    file but ``leave_out``: the (m+1)-th largest value, m = floor(far x n),
    so that at most m of the n pooled values lie above it (an alarm is a
    value strictly above).  NaN values (rows without a score) are left out."""
    pooled = np.concatenate([np.asarray(v, dtype=float) for i, v in enumerate(normal) if i != leave_out])
    pooled = pooled[~np.isnan(pooled)]
    if pooled.size == 0:
        raise ValueError("no normal values outside file %d to set a threshold on" % leave_out)
    m = int(np.floor(far * pooled.size + 1e-9))
    return float(np.sort(pooled)[::-1][min(m, pooled.size - 1)])


def episodes(alarm: np.ndarray) -> int:
    """Alarm episodes in a row of flags: an alarm that stays on counts once."""
    alarm = np.asarray(alarm, dtype=bool)
    if alarm.size == 0:
        return 0
    return int(alarm[0]) + int(np.count_nonzero(alarm[1:] & ~alarm[:-1]))


def file_rates(
    values: np.ndarray, threshold: float, fault_row: int = FAULT_ROW, step_min: float = STEP_MIN
) -> FileRates:
    """:class:`FileRates` of one file's statistic (rows from ``fault_row`` on
    faulty); rows with a NaN value have no score and count in neither share."""
    values = np.asarray(values, dtype=float)
    scored = ~np.isnan(values)
    alarm = np.where(scored, values, -np.inf) > threshold
    normal, faulty = slice(0, fault_row), slice(fault_row, None)
    n_normal = int(np.count_nonzero(scored[normal]))
    n_faulty = int(np.count_nonzero(scored[faulty]))
    far = float(np.count_nonzero(alarm[normal])) / n_normal if n_normal else 0.0
    fdr = float(np.count_nonzero(alarm[faulty])) / n_faulty if n_faulty else 0.0
    hours = n_normal * step_min / 60.0
    per_day = episodes(alarm[normal][scored[normal]]) * 24.0 / hours if hours else 0.0
    first = np.flatnonzero(alarm[faulty])
    delay = float(first[0] * step_min) if first.size else None
    return FileRates(fdr, far, per_day, delay)


def protocol(per_file: Sequence[np.ndarray], fault_row: int = FAULT_ROW, far: float = FAR_TARGET) -> List[FileRates]:
    """:class:`FileRates` of each file at its leave-one-file-out threshold."""
    normal = [np.asarray(v, dtype=float)[:fault_row] for v in per_file]
    return [file_rates(v, matched_threshold(normal, i, far), fault_row) for i, v in enumerate(per_file)]


# -- the data ---------------------------------------------------------------


class TrainingRows(typing.NamedTuple):
    x: np.ndarray  # cleaned rows, as train fits on them
    points: List[str]
    origin: List[Any]  # (file index, row) of each cleaned row in the raw normal files, None if unmatched
    raw: List[np.ndarray]  # d00, d00_te


def _row_key(row):
    return tuple(float("%.6g" % v) for v in row)


def training_rows(folder: str) -> TrainingRows:
    """d00 + d00_te imported into a temporary store and cleaned as ``train`` cleans them."""
    from quillfern_deploy import settings
    from quillfern_deploy.cleaning import imports
    from quillfern_deploy.models import trainer, training_defaults

    raw = [tep._load(folder, "d00.dat", transposed=True), tep._load(folder, "d00_te.dat")]
    with tempfile.TemporaryDirectory() as work:
        store = os.path.join(work, "tep.sqlite")
        files = tep.write_files(folder, os.path.join(work, "files"), ())
        with settings.module_pointed_at(store=store):
            imports.import_files(store, files.train, imports.ImportOptions(tags_file=files.tags))
            chosen = training_defaults.resolve(store)
            spec = trainer.TrainingSpec(
                "tep", store, chosen.points, chosen.periods, chosen.condition, sampling_ms=chosen.interval_ms
            )
            data = trainer.ModelTrainer(trainer.TrainingSettings()).clean(spec)
    where = {}
    for k, block in enumerate(raw):
        for i, row in enumerate(block):
            where.setdefault(_row_key(row), (k, i))
    if data.points != list(tep.TAGS):
        raise SystemExit("the cleaned rows keep %d of the 52 tags; this benchmark needs all" % len(data.points))
    origin = [where.get(_row_key(row)) for row in data.x]
    return TrainingRows(data.x, data.points, origin, raw)


def fault_files(folder: str) -> List[np.ndarray]:
    return [tep._load(folder, "d%02d_te.dat" % f) for f in tep.FAULTS]


def lagged(x: np.ndarray, lags: int = LAGS) -> np.ndarray:
    """Rows ``[x_t, x_t-1, ..., x_t-lags]``; the first ``lags`` rows lack
    predecessors, NaN in their place."""
    x = np.asarray(x, dtype=float)
    out = np.full((x.shape[0], x.shape[1] * (lags + 1)), np.nan)
    for d in range(lags + 1):
        out[d:, d * x.shape[1] : (d + 1) * x.shape[1]] = x[: x.shape[0] - d]
    return out


def lagged_training(rows: TrainingRows, lags: int = LAGS) -> np.ndarray:
    """The lagged windows of the cleaned rows, from the raw files (a window
    needs its predecessors in the same file)."""
    windows = [lagged(block, lags) for block in rows.raw]
    out = [windows[k][i] for k, i in (o for o in rows.origin if o is not None)]
    out = np.array(out)
    return out[~np.isnan(out).any(axis=1)]


# -- the detectors ----------------------------------------------------------


def _combined(stats: Dict[str, np.ndarray], scale: Dict[str, float]) -> np.ndarray:
    return stats["SPE"] / scale["SPE"] + stats["T2"] / scale["T2"]


def project_models(x: np.ndarray, **settings: Any) -> Dict[str, Any]:
    """The AANN and the PCA baseline as ``train`` fits them (keyword settings:
    fields of ``TrainingSettings``)."""
    from quillfern_deploy.models import baseline as baseline_mod
    from quillfern_deploy.models import bottleneck, trainer

    started = time.time()
    fit = trainer.ModelTrainer(trainer.TrainingSettings(**settings)).fit(x)
    took = time.time() - started
    record = trainer.build_record(list(tep.TAGS), [], fit.model_info, baseline=fit.baseline)
    n_fit = trainer.split_rows(x.shape[0])
    held = x[n_fit:]

    def aann(rows):
        spe, t2 = bottleneck.statistics(record, rows)
        return {"SPE": spe, "T2": t2}

    def pca(rows):
        spe, t2 = baseline_mod.statistics(fit.baseline, rows)
        return {"SPE": spe, "T2": t2}

    return {
        "aann": _with_combined(aann, held),
        "pca": _with_combined(pca, held),
        "layers": fit.model_info["layers"],
        "alpha": fit.convergence["alpha"],
        "pca_components": int(fit.baseline.components),
        "seconds": took,
    }


def _with_combined(scorer: Scorer, held: np.ndarray) -> Scorer:
    # SPE and T2 each divided by its 99 % point on the held-out training
    # rows, then added: one index, one matched threshold
    base = scorer(held)
    scale = {k: float(np.quantile(v, 0.99)) for k, v in base.items()}

    def score(rows):
        stats = scorer(rows)
        stats["SPE+T2"] = _combined(stats, scale)
        return stats

    return score


def autoscaled_pca(x: np.ndarray, components: int) -> Scorer:
    """Autoscaled PCA with a fixed count, scored like the baseline (SPE, T2)."""
    from quillfern_deploy.models import baseline as baseline_mod
    from quillfern_deploy.models import network as detection

    n_fit = _split(x)
    low, high = baseline_mod.autoscaling(x[:n_fit])
    s = detection.scale(x[:n_fit], low, high)
    mean, loadings, explained = baseline_mod.fit_loadings(s, components)
    variances = np.var((s - mean).dot(loadings), axis=0, ddof=1)
    fitted = baseline_mod.PcaBaseline(
        components, mean, loadings, explained, None, None, low.tolist(), high.tolist(), "autoscale", variances, None
    )

    def pca(rows):
        spe, t2 = baseline_mod.statistics(fitted, rows)
        return {"SPE": spe, "T2": t2}

    return _with_combined(pca, x[n_fit:])


def _split(x):
    from quillfern_deploy.models import trainer

    return trainer.split_rows(x.shape[0])


class Autoscale:
    def __init__(self, x):
        self.mean = x.mean(axis=0)
        std = x.std(axis=0)
        self.std = np.where(std > 0, std, 1.0)

    def __call__(self, x):
        return (x - self.mean) / self.std


def plain_autoencoder(x: np.ndarray, hidden: Any = 17, lags: int = 0, train_x: Optional[np.ndarray] = None) -> Scorer:
    """Tanh hidden layers of ``hidden`` units (a width or a sequence of
    them) on autoscaled rows (Adam, early stopping on a tenth of the rows);
    SPE only."""
    from sklearn.neural_network import MLPRegressor

    rows = x if train_x is None else train_x
    scaler = Autoscale(rows)
    s = scaler(rows)
    mlp = MLPRegressor(
        hidden_layer_sizes=tuple(hidden) if isinstance(hidden, (tuple, list)) else (hidden,),
        activation="tanh",
        alpha=1e-3,
        max_iter=2000,
        early_stopping=True,
        validation_fraction=0.1,
        n_iter_no_change=50,
        random_state=0,
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mlp.fit(s, s)

    def score(raw):
        z = lagged(raw, lags) if lags else np.asarray(raw, dtype=float)
        out = np.full(z.shape[0], np.nan)
        ok = ~np.isnan(z).any(axis=1)
        sz = scaler(z[ok])
        out[ok] = np.sum((sz - mlp.predict(sz)) ** 2, axis=1)
        return {"SPE": out}

    return score


def dynamic_pca(train_x: np.ndarray, lags: int = LAGS, variance: float = 0.90) -> Scorer:
    """PCA of each row with its ``lags`` predecessors, autoscaled, the fewest
    components reaching ``variance``; SPE and T2 (combined as the others)."""
    from sklearn.decomposition import PCA

    scaler = Autoscale(train_x)
    s = scaler(train_x)
    full = PCA(svd_solver="full").fit(s)
    k = int(np.searchsorted(np.cumsum(full.explained_variance_ratio_), variance - 1e-12) + 1)
    pca = PCA(n_components=k, svd_solver="full").fit(s)

    def raw_stats(z):
        sz = scaler(z)
        t = pca.transform(sz)
        spe = np.sum((sz - pca.inverse_transform(t)) ** 2, axis=1)
        t2 = np.sum(t**2 / pca.explained_variance_, axis=1)
        return spe, t2

    spe_tr, t2_tr = raw_stats(train_x)
    scale = {"SPE": float(np.quantile(spe_tr, 0.99)), "T2": float(np.quantile(t2_tr, 0.99))}

    def score(raw):
        z = lagged(raw, lags)
        ok = ~np.isnan(z).any(axis=1)
        stats = {name: np.full(z.shape[0], np.nan) for name in ("SPE", "T2")}
        stats["SPE"][ok], stats["T2"][ok] = raw_stats(z[ok])
        stats["SPE+T2"] = _combined(stats, scale)
        return stats

    score.components = k  # type: ignore[attr-defined]
    return score


# -- measuring --------------------------------------------------------------


def summarise(rates: Sequence[FileRates]) -> Dict[str, Any]:
    by_fault = dict(zip(tep.FAULTS, rates))
    delays = [r.delay_min for f, r in by_fault.items() if f in OBSERVABLE and r.delay_min is not None]
    return collections.OrderedDict(
        [
            ("fdr", [r.fdr for r in rates]),
            ("mean_fdr_18", float(np.mean([by_fault[f].fdr for f in OBSERVABLE]))),
            ("mean_fdr_21", float(np.mean([r.fdr for r in rates]))),
            ("far", float(np.mean([r.far for r in rates]))),
            ("false_alarms_a_day", float(np.mean([r.false_alarms_a_day for r in rates]))),
            ("median_delay_min_18", float(np.median(delays)) if delays else None),
            ("idv5_fdr", by_fault[5].fdr),
        ]
    )


def measure_faults(scorer: Scorer, files: Sequence[np.ndarray]) -> Dict[str, Dict[str, Any]]:
    per_stat = collections.defaultdict(list)  # type: Dict[str, List[np.ndarray]]
    for x in files:
        for name, values in scorer(x).items():
            per_stat[name].append(values)
    return collections.OrderedDict((name, summarise(protocol(v))) for name, v in per_stat.items())


def measure_biases(scorer: Scorer, files: Sequence[np.ndarray], stds: np.ndarray, stat: str = "SPE") -> Dict[str, Any]:
    """Mean detection of a ``BIAS_STDS`` bias on one tag at a time over the
    normal rows of every file, at the leave-one-file-out thresholds."""
    normal = [x[:FAULT_ROW] for x in files]
    clean = [scorer(x)[stat] for x in normal]
    thresholds = [matched_threshold(clean, i) for i in range(len(normal))]
    per_tag = []
    for j in range(normal[0].shape[1]):
        hits, count = 0, 0
        for x, t in zip(normal, thresholds):
            biased = x.copy()
            biased[:, j] += BIAS_STDS * stds[j]
            values = scorer(biased)[stat]
            ok = ~np.isnan(values)
            hits += int(np.count_nonzero(values[ok] > t))
            count += int(np.count_nonzero(ok))
        per_tag.append(hits / float(count))
    far = float(np.mean([np.mean(c[~np.isnan(c)] > t) for c, t in zip(clean, thresholds)]))
    return collections.OrderedDict([("mean", float(np.mean(per_tag))), ("far", far), ("per_tag", per_tag)])


def _pct(v):
    return "-" if v is None else "%.1f %%" % (100 * v)


def fault_table(columns: Sequence[Any]) -> str:
    """Markdown: FDR per fault for each (heading, summary) column, then the means and rates."""
    lines = ["| IDV | fault | %s |" % " | ".join(h for h, _ in columns), "|---|---|%s" % ("---|" * len(columns))]
    for k, f in enumerate(tep.FAULTS):
        lines.append("| %d | %s | %s |" % (f, tep.FAULT_NAMES[f], " | ".join(_pct(s["fdr"][k]) for _, s in columns)))
    rows = [
        ("mean FDR, 18 faults (without 3, 9, 15)", lambda s: _pct(s["mean_fdr_18"])),
        ("mean FDR, 21 faults", lambda s: _pct(s["mean_fdr_21"])),
        ("FAR on the left-out normal rows", lambda s: _pct(s["far"])),
        ("false alarms a day", lambda s: "%.1f" % s["false_alarms_a_day"]),
        ("median first-alarm delay, 18 faults", lambda s: "%.0f min" % s["median_delay_min_18"]),
    ]
    for label, cell in rows:
        lines.append("| %s | | %s |" % (label, " | ".join(cell(s) for _, s in columns)))
    return "\n".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", help="folder of the benchmark files (default: as example tep finds it)")
    parser.add_argument("--json", default=os.path.join(HERE, "results", "tep_peers.json"))
    parser.add_argument("--explore", action="store_true", help="also train AANN variants")
    args = parser.parse_args(argv)
    from quillfern_deploy.models import baseline as baseline_mod

    folder = tep.data_folder(args.data)
    started = time.time()
    rows = training_rows(folder)
    x = rows.x
    files = fault_files(folder)
    matched = sum(o is not None for o in rows.origin)
    print("training rows: %d cleaned (%d traced to their raw rows)" % (x.shape[0], matched), file=sys.stderr)
    n_fit = _split(x)
    stds = x[:n_fit].std(axis=0)

    project = project_models(x)
    detectors = collections.OrderedDict()  # type: Dict[str, Scorer]
    detectors["AANN"] = project["aann"]
    # the network at the top of the field: the bottleneck from the data, with its offset copies
    wide = project_models(x, bottleneck_variance=0.999)
    detectors["AANN %s (--bottleneck-variance 0.999)" % "-".join(str(w) for w in wide["layers"])] = wide["aann"]
    detectors["PCA %d (90 %% var.)" % project["pca_components"]] = project["pca"]
    chosen_k = baseline_mod.fit(x[:n_fit], x[n_fit:], "autoscale-bias", 0.9, 1, "percentile", 0.99).components
    # PCA keeping as many components as the AANN's bottleneck has neurons: the same residual space, linear
    width_k = min(wide["layers"][1:-1])
    for k in sorted({9, 15, chosen_k, width_k}):
        label = " (by biases)" if k == chosen_k else " (AANN width)" if k == width_k else ""
        detectors["PCA %d%s" % (k, label)] = autoscaled_pca(x, k)
    detectors["AE 17"] = plain_autoencoder(x, 17)
    detectors["AE 60-25-60"] = plain_autoencoder(x, (60, 25, 60))
    dyn_train = lagged_training(rows)
    dpca = dynamic_pca(dyn_train)
    detectors["DPCA %d lags, %d comp." % (LAGS, dpca.components)] = dpca  # type: ignore[attr-defined]
    print(
        "project: network %s, weight decay %g, trained in %.0f s"
        % (project["layers"], project["alpha"], project["seconds"]),
        file=sys.stderr,
    )

    if args.explore:
        # the bottleneck widths around the default's, one narrower mapping, and the one-layer network
        for hidden, mapping in ((17, None), (26, None), (35, None), (40, None), (41, None), (43, None), (48, None)):
            variant = project_models(x, hidden=hidden, mapping=mapping)
            detectors["AANN %s" % "-".join(str(w) for w in variant["layers"])] = variant["aann"]
            print("variant %s in %.0f s" % (variant["layers"], variant["seconds"]), file=sys.stderr)
        for settings in ({"mapping": 52}, {"layers": (width_k,)}):
            variant = project_models(x, **settings)
            detectors["AANN %s" % "-".join(str(w) for w in variant["layers"])] = variant["aann"]
            print("variant %s in %.0f s" % (variant["layers"], variant["seconds"]), file=sys.stderr)
        # the offset copies: none (the rows alone), other shares and ranges, and narrower bottlenecks with them
        for settings in OFFSET_VARIANTS:
            variant = project_models(x, **settings)
            label = ", ".join("%s %s" % (k, v) for k, v in sorted(settings.items()))
            detectors["AANN %s, %s" % ("-".join(str(w) for w in variant["layers"]), label)] = variant["aann"]
            print("variant %s %s in %.0f s" % (variant["layers"], label, variant["seconds"]), file=sys.stderr)
        detectors["AE 9"] = plain_autoencoder(x, 9)
        detectors["AE 26"] = plain_autoencoder(x, 26)
        detectors["AE 26, %d lags" % LAGS] = plain_autoencoder(x, 26, LAGS, dyn_train)

    results = collections.OrderedDict()  # type: Dict[str, Any]
    for name, scorer in detectors.items():
        results[name] = collections.OrderedDict(
            [("faults", measure_faults(scorer, files)), ("biases", measure_biases(scorer, files, stds))]
        )
        print("measured %s" % name, file=sys.stderr)

    columns = []
    for name, entry in results.items():
        for stat, summary in entry["faults"].items():
            columns.append(("%s %s" % (name, stat), summary))
    # the README's table: the project's two models and the peers, SPE and the combined index
    readme = [(h, s) for h, s in columns if h.endswith(" SPE") or h.endswith(" SPE+T2")]
    readme = [(h, s) for h, s in readme if not h.startswith(("PCA 9 ", "PCA 15 ")) or "(by biases)" in h]
    lines = [fault_table(readme), "", "| detector | 6 sigma biases, SPE @1 % | FAR |", "|---|---|---|"]
    for name, entry in results.items():
        b = entry["biases"]
        lines.append("| %s | %.3f | %s |" % (name, b["mean"], _pct(b["far"])))
    lines += ["", "All statistics:", "", fault_table(columns)]
    text = "\n".join(lines)
    print(text)
    document = collections.OrderedDict(
        [
            (
                "protocol",
                "threshold at %g on the normal rows of the other 20 files; bias %g std" % (FAR_TARGET, BIAS_STDS),
            ),
            ("training_rows", int(x.shape[0])),
            ("project", {k: v for k, v in project.items() if k not in ("aann", "pca")}),
            ("seconds", time.time() - started),
            ("detectors", results),
        ]
    )
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as handle:
        json.dump(document, handle, indent=1)
    with open(os.path.splitext(args.json)[0] + ".md", "w") as handle:
        handle.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
