"""Readable table and rate chart of a model test result.

The test result (what ``quillfern_evaluate.main`` returns on success) holds
per scenario the amplitude and the rates under "amplitude",
"fdr_variable" (the detection rate), "far_variable" (the false-alarm rate)
and "Reconstruction_precision".  The request tells which point each
scenario faults: the first non-zero upper bound of its "high_f".
"""

import typing
import json

from quillfern_deploy.evaluation import separation
from quillfern_deploy.evaluation.records import ModelTestRequest, TestResult


def scenario_labels(info: typing.Any, count: int) -> typing.List[str]:
    """Per scenario, the tag carrying its fault (``"?"`` when it cannot be told)."""
    return ModelTestRequest.of(info).scenario_labels(count)


def _rate(value):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return "%.3f" % value
    return str(value)


def rows(result: typing.Any, info: typing.Any) -> typing.List[typing.Tuple[typing.Any, ...]]:
    """``[(scenario, point, amplitude, fdr, far, precision), ...]`` of a
    ``TestResult`` (or ``main``'s result) and its request."""
    result = TestResult.of(result)
    amplitude = result.amplitude
    count = len(amplitude)
    labels = scenario_labels(info, count)
    out = []
    for i in range(count):
        out.append((i + 1, labels[i], amplitude[i], result.fdr[i], result.far[i], result.precision[i]))
    return out


def format_table(result: typing.Any, info: typing.Any) -> str:
    """The result as a plain-text table with a short header."""
    header = ("scenario", "faulted point", "amplitude", "FDR", "FAR", "precision")
    body = [
        (
            str(n),
            point,
            "%.2f" % amp if isinstance(amp, (int, float)) else str(amp),
            _rate(fdr),
            _rate(far),
            _rate(prec),
        )
        for n, point, amp, fdr, far, prec in rows(result, info)
    ]
    widths = [max([len(h)] + [len(r[k]) for r in body]) for k, h in enumerate(header)]
    align = ["<", "<", ">", ">", ">", ">"]

    def line(cells):
        return "  ".join(("{:%s%d}" % (a, w)).format(c) for c, a, w in zip(cells, align, widths))

    result = TestResult.of(result)
    lines = [
        "test start: %s   samples before cleaning: %s   after cleaning: %s"
        % (result.time, result.before, result.after),
        "",
        line(header),
        line(["-" * w for w in widths]),
    ]
    lines.extend(line(r) for r in body)
    return "\n".join(lines)


def write_json(result: typing.Any, path: str) -> None:
    with open(path, "w") as handle:
        json.dump(result, handle, indent=2)
        handle.write("\n")


def _bar_value(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if number == number else None  # NaN: no bar


def write_chart(result: typing.Any, info: typing.Any, path: typing.Any, title: str = "AANN model test") -> None:
    """The table as a picture, written as PNG: one row per scenario, labelled
    with its full faulted tag and fault size; on the left the fault
    detection rate and the reconstruction precision on 0 to 1, on the right
    the false alarm rate on a scale of its own (it is a hundred times
    smaller, and on the shared scale 0.006 and 0.013 would look the same).
    ``path`` is a file name or a binary file object."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    result = TestResult.of(result)
    table = rows(result, info)
    count = len(table)
    labels = []
    for n, point, amp, _, _, _ in table:
        size = _bar_value(amp)
        points = point.replace(", ", "\n")  # several faulted tags: one a line
        labels.append("%d  %s\namplitude %s" % (n, points, "%.2f" % size if size is not None else amp))
    fig, (left, right) = plt.subplots(
        1,
        2,
        sharey=True,
        figsize=(10.5, 1.2 + 0.62 * max(count, 3)),
        gridspec_kw={"width_ratios": [3, 2], "wspace": 0.08},
    )
    ys = list(range(count))
    height = 0.38

    def bars(ax, offset, col, label, colour):
        values = [_bar_value(r[col]) for r in table]
        drawn = ax.barh([y + offset for y in ys], [v or 0.0 for v in values], height, label=label, color=colour)
        for bar, value in zip(drawn, values):
            ax.annotate(
                "n/a" if value is None else "%.3f" % value,
                (bar.get_width(), bar.get_y() + bar.get_height() / 2),
                xytext=(3, 0),
                textcoords="offset points",
                va="center",
                fontsize=8,
            )
        return values

    bars(left, -height / 2, 3, "fault detection rate (FDR)", "#2b6cb0")
    bars(left, height / 2, 5, "reconstruction precision", "#2f855a")
    left.set_xlim(0, 1.12)
    left.set_xticks([0, 0.2, 0.4, 0.6, 0.8, 1.0])
    left.set_xlabel("share of the faulted samples (0 to 1)")
    left.set_yticks(ys)
    left.set_yticklabels(labels, fontsize=8)
    left.invert_yaxis()
    left.set_ylabel("scenario, faulted sensor and fault amplitude", fontsize=9)
    left.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=2, fontsize=9, frameon=False)

    far = bars(right, 0.0, 4, "false alarm rate (FAR)", "#c53030")
    top = max([v for v in far if v is not None] + [0.0])
    right.set_xlim(0, top * 1.3 if top > 0 else 0.01)
    right.xaxis.set_major_locator(MaxNLocator(nbins=4))
    right.set_xlabel("share of the fault-free samples alarmed (own scale)")
    right.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), fontsize=9, frameon=False)
    for ax in (left, right):
        ax.grid(axis="x", alpha=0.3)
        ax.tick_params(axis="x", labelsize=8)
        ax.set_axisbelow(True)
    fig.suptitle(
        "%s, test start %s: %s of %s samples kept after cleaning" % (title, result.time, result.after, result.before),
        fontsize=10,
    )
    longest = max([len(line) for label in labels for line in label.split("\n")] + [10])
    fig.subplots_adjust(
        left=min(0.45, (0.45 + 0.075 * longest) / fig.get_figwidth()),
        right=0.97,
        top=1 - 0.72 / fig.get_figheight(),
        bottom=0.55 / fig.get_figheight() + 0.02,
    )
    fig.savefig(path, dpi=110, format="png")
    plt.close(fig)


def short(point: object) -> str:
    """The last part of a tag (``QX7_40MAG20CT362`` -> ``CT362``), for narrow columns."""
    text = str(point)
    tail = text.split("_")[-1]
    for prefix in ("40MAG20",):
        if tail.startswith(prefix) and len(tail) > len(prefix):
            return tail[len(prefix) :]
    return tail


def whole(point: object) -> str:
    """The whole tag name, as console tables show it: a suffix alone repeats
    across tag families (``XMEAS_01`` and ``XMV_01`` both end in ``01``)."""
    return str(point)


def _percent(value):
    return "-" if value is None else "%.1f %%" % (100.0 * value)


def _number(value, fmt="%.3g"):
    return "-" if value is None else fmt % value


def text_table(
    header: typing.Sequence[str],
    body: typing.Iterable[typing.Iterable[object]],
    align: typing.Optional[typing.Sequence[str]] = None,
) -> str:
    """Columns padded to their widest cell; ``align`` per column, "<" or ">"."""
    body = [[str(c) for c in row] for row in body]
    widths = [max([len(h)] + [len(r[k]) for r in body]) for k, h in enumerate(header)]
    align = align or ["<"] + [">"] * (len(header) - 1)

    def line(cells):
        return "  ".join(("{:%s%d}" % (a, w)).format(c) for c, a, w in zip(cells, align, widths)).rstrip()

    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in body])


def isolation_rows(
    summary: typing.Any, label: typing.Callable[[object], str] = short
) -> typing.List[typing.Tuple[typing.Any, ...]]:
    """Per scenario: number, faulted, alarms, explained, correct isolation, wrong blame
    (its tag as ``label`` writes it), collateral."""
    out = []
    for s in summary.scenarios:
        wrong = [(count, point) for point, count in s.blamed.items() if point not in s.faulted and count]
        wrong.sort(reverse=True)
        worst = "%s %s" % (label(wrong[0][1]), _percent(s.blamed_share(wrong[0][1]))) if wrong else "-"
        damage = max(s.collateral, key=lambda c: c.rows) if s.collateral else None
        out.append((s.scenario, s.label, s.alarms, s.explained_share, s.correct_rate, worst, damage))
    return out


def damage_text(damage: typing.Any, label: typing.Callable[[object], str] = short) -> str:
    """A collateral rewrite in a few words (``-`` for none)."""
    if damage is None:
        return "-"
    return "%s: %d rows, mean %.3g, max %.3g" % (
        label(damage.sensor),
        damage.rows,
        damage.mean_change,
        damage.max_change,
    )


def format_isolation(summary: typing.Any) -> str:
    """Isolation and collateral damage per scenario as a text table."""
    body = []
    for n, faulted, alarms, explained, correct, worst, damage in isolation_rows(summary):
        body.append((n, whole(faulted), alarms, _percent(explained), _percent(correct), worst, damage_text(damage)))
    return text_table(
        (
            "scenario",
            "faulted",
            "alarms",
            "explained",
            "isolated right",
            "most blamed other",
            "healthy sensor rewritten (most rows)",
        ),
        body,
        ["<", "<", ">", ">", ">", "<", "<"],
    )


NOT_REACHED = "not reached"

SWEEP_HEADER = (
    "sensor",
    "sigma: robust std",
    "noise (2nd differences)",
    "min. detectable (FDR>=0.9)",
    "in units",
    "AUC there",
    "FAR blamed [95 %]",
)


def sweep_rows(sweep: typing.Any) -> typing.Sequence[typing.Sequence[typing.Any]]:
    """Per sensor: robust standard deviation (the sizes' unit), second-difference
    noise, minimum detectable fault (sigmas, units), AUC there, blamed FAR."""
    body = []
    for s in sweep.sensors:
        mdf = s.minimum_detectable
        far = s.to_dict()["far_blamed"]
        body.append(
            (
                s.sensor,
                "%.3g" % s.scale,
                _number(s.noise, "%.3g"),
                "%s within %g sigma" % (NOT_REACHED, s.sizes[-1]) if mdf is None else "%g sigma" % mdf,
                _number(s.minimum_detectable_units),
                "%.3f" % s.auc[-1 if mdf is None else s.sizes.index(mdf)],
                "%.4f [%.4f, %.4f]" % (far["mean"], far["low"], far["high"]),
            )
        )
    return body


SWEEP_MINIMUM_HEADER = (
    "sensor",
    "AANN at its limit",
    "PCA at its limit",
    "AANN at matched FAR",
    "PCA at matched FAR",
)

_MODEL_NAMES = (("aann", "AANN"), ("pca", "PCA"))


def _sigmas(size, largest):
    return "%s within %g sigma" % (NOT_REACHED, largest) if size is None else "%g sigma" % size


def sweep_minimum_rows(sweep: typing.Any) -> typing.Sequence[typing.Sequence[typing.Any]]:
    """Per sensor the minimum detectable size of each model on SPE, at its own
    limit and at the matched false-alarm rate (none without a baseline)."""
    if sweep.beside is None:
        return []
    largest = sweep.sizes[-1]
    return [
        (
            s.sensor,
            _sigmas(s.minimum_detectable, largest),
            _sigmas(s.pca_minimum_detectable, largest),
            _sigmas(s.matched_minimum_detectable("aann"), largest),
            _sigmas(s.matched_minimum_detectable("pca"), largest),
        )
        for s in sweep.sensors
    ]


def sweep_size_header(sweep: typing.Any) -> typing.List[str]:
    return ["sensor", "statistic"] + ["%g sigma" % k for k in sweep.sizes]


def sweep_size_rows(sweep: typing.Any, field: str) -> typing.Sequence[typing.Sequence[typing.Any]]:
    """Per sensor, one row per model and statistic: ``field`` of its views
    ("auc" or "matched_fdr") at each size (none without a baseline)."""
    if sweep.beside is None:
        return []
    body = []
    for s in sweep.sensors:
        for statistic in ("SPE", "T2"):
            for model, label in _MODEL_NAMES:
                views = s.views_of(model, statistic)
                if views is not None:
                    body.append(
                        [s.sensor, "%s %s" % (label, statistic)] + [_number(getattr(v, field), "%.3f") for v in views]
                    )
    return body


def sweep_matched_text(sweep: typing.Any) -> str:
    """The matched false-alarm rate and what each model's threshold obtains, in a line."""
    beside = sweep.beside
    obtained = [
        "%s %s %s" % (label, statistic, _number(entry["matched_far"], "%.4f"))
        for model, label in _MODEL_NAMES
        for statistic, entry in beside.matched[model].items()
    ]
    return "matched false-alarm rate %s (each threshold set on the fault-free rows of all seeds; obtained: %s)" % (
        separation.percent(beside.far_target),
        ", ".join(obtained),
    )


def format_sweep_baseline(sweep: typing.Any) -> str:
    """The AANN beside the PCA baseline on the same rows: minimum detectable
    sizes, ROC areas, FDR at the matched false-alarm rate and the verdict
    lines; a note when the record's baseline was left out, else nothing
    without a baseline."""
    from quillfern_deploy.evaluation.sweep import DETECTABLE

    if sweep.beside is None:
        return "" if sweep.baseline_note is None else "note: %s" % sweep.baseline_note
    beside = sweep.beside
    mean, low, high = beside.pca_far_interval
    head = "\n".join(
        [
            "AANN beside the %s, on the same rows and faults" % beside.described,
            "PCA false-alarm rate at its limit %.4f, 95 %% interval over seeds [%.4f, %.4f]" % (mean, low, high),
            sweep_matched_text(sweep),
        ]
    )
    parts = [
        head,
        "minimum detectable bias (FDR>=%g, SPE)\n%s"
        % (
            DETECTABLE,
            text_table(SWEEP_MINIMUM_HEADER, sweep_minimum_rows(sweep)),
        ),
        "ROC area\n%s"
        % text_table(sweep_size_header(sweep), sweep_size_rows(sweep, "auc"), ["<", "<"] + [">"] * len(sweep.sizes)),
        "FDR at the matched false-alarm rate\n%s"
        % text_table(
            sweep_size_header(sweep), sweep_size_rows(sweep, "matched_fdr"), ["<", "<"] + [">"] * len(sweep.sizes)
        ),
    ]
    lines = sweep.verdict()
    if lines:
        parts.append("per sensor the means over the %d swept sizes:\n%s" % (len(sweep.sizes), "\n".join(lines)))
    return "\n\n".join(parts)


def format_sweep(sweep: typing.Any) -> str:
    """Minimum detectable fault, AUC and blamed false alarms per sensor, and
    the overall FAR; with a baseline the two models side by side below."""
    mean, low, high = sweep.far_interval
    head = (
        "sweep: %d sensors x %d sizes x %d seeds, %d rows per run, control limit %.5g\n"
        "sigma (the unit of the sizes): each sensor's %s\n"
        "seeds: %s\n"
        "false-alarm rate %.4f, 95 %% interval over seeds [%.4f, %.4f]\n"
        % (
            len(sweep.sensors),
            len(sweep.sizes),
            sweep.seeds,
            sweep.rows or 0,
            sweep.limit,
            sweep.scale,
            sweep.seed_rows,
            mean,
            low,
            high,
        )
    )
    text = head + "\n" + text_table(SWEEP_HEADER, sweep_rows(sweep))
    beside = format_sweep_baseline(sweep)
    return text + "\n\n" + beside if beside else text


def timeline_header(results: typing.Sequence[typing.Any]) -> typing.Sequence[str]:
    n, m = results[0].persistence if results else (0, 0)
    return (
        "scenario",
        "kind",
        "sensor",
        "fault start",
        "rows",
        "size",
        "FDR",
        "FAR",
        "delay",
        "delay %d-of-%d" % (n, m),
        "isolated right",
    )


def timeline_rows(
    results: typing.Sequence[typing.Any], label: typing.Callable[[object], str] = short
) -> typing.Sequence[typing.Sequence[typing.Any]]:
    """Per time-ordered scenario: where (the tag as ``label`` writes it), how
    large, FDR, FAR, the two delays, isolation."""
    body = []
    for r in results:
        s = r.scenario
        first, persistent = r.first_alarm, r.first_persistent
        body.append(
            (
                s.name,
                s.kind,
                label(s.sensor),
                r.times[r.fault_start],
                s.rows,
                _number(r.size_units),
                "%.3f" % r.fdr,
                "%.3f" % r.far,
                NOT_REACHED if first[0] is None else "%d (%.0f min)" % first,
                NOT_REACHED if persistent[0] is None else "%d (%.0f min)" % persistent,
                _percent(r.isolation.correct_rate),
            )
        )
    return body


def format_timeline(results: typing.Sequence[typing.Any]) -> str:
    """Time-ordered scenarios: FDR, FAR and detection delays as a text table."""
    return text_table(timeline_header(results), timeline_rows(results, whole), ["<"] * 4 + [">"] * 7)


def cleaning_rows(
    result: typing.Any, removed: typing.Optional[typing.Mapping[str, int]]
) -> typing.List[typing.Tuple[str, typing.Any]]:
    """``[(label, count), ...]``: samples before, removed per rule, samples after."""
    result = TestResult.of(result)
    out = [("samples before cleaning", result.before)]
    for rule, count in (removed or {}).items():
        out.append(("removed: %s" % str(rule).replace("_", " "), count))
    out.append(("samples after cleaning", result.after))
    return out


REPLAY_HEADER = (
    "file",
    "rows used",
    "skipped",
    "AANN FDR",
    "PCA FDR",
    "AANN FAR",
    "PCA FAR",
    "AANN first alarm (min)",
    "PCA first alarm (min)",
)


def _minutes(delay):
    return NOT_REACHED if delay[0] is None else "%.1f" % delay[1]


def replay_rows(replay: typing.Any) -> typing.Sequence[typing.Sequence[typing.Any]]:
    """Per file of a replay: rows used and skipped, both models' FDR and FAR
    and their first alarms after the fault start (``-`` where there is none
    to judge: no faulty rows, no normal rows, or no baseline)."""
    body = []
    for f in replay.files:
        aann, pca = f.aann, f.pca
        no_fault = f.fault_start is None
        body.append(
            (
                f.name,
                f.rows_used,
                f.rows_skipped,
                _number(aann.fdr, "%.3f"),
                _number(pca.fdr if pca else None, "%.3f"),
                _number(aann.far, "%.3f"),
                _number(pca.far if pca else None, "%.3f"),
                "-" if no_fault else _minutes(aann.first_alarm),
                "-" if no_fault or pca is None else _minutes(pca.first_alarm),
            )
        )
    return body


def replay_heading(replay: typing.Any) -> str:
    """The line above the replay table: model, limits, persistence filter, files."""
    first = replay.files[0] if replay.files else None
    pca = first.pca if first is not None else None
    n, m = replay.persistence
    return "replay of model %s (%s) on %d file%s: control limit %s, PCA baseline %s; persistence filter %d of %d" % (
        replay.model_id,
        replay.version,
        len(replay.files),
        "" if len(replay.files) == 1 else "s",
        _number(first.aann.limit if first else None, "%.5g"),
        "none stored" if pca is None else "limit %.5g" % pca.limit,
        n,
        m,
    )


REPLAY_VIEW_HEADER = ("file", "model", "statistic", "FDR matched", "FAR matched, own rows", "ROC area")
REPLAY_BLAME_HEADER = ("file", "model", "alarms", "most blamed", "unexplained")


def replay_view_rows(replay: typing.Any) -> typing.Sequence[typing.Sequence[typing.Any]]:
    """Per file with faulty rows, each model's statistics read at the matched
    threshold, and their ROC areas (``separation``)."""
    body = []
    views = replay.views()
    for f in replay.files:
        if f.fault_start is None:
            continue
        first = True
        for model, model_views in views[f.name].items():
            for v, own in zip(model_views, replay.own_far(f.name, model)):
                body.append(
                    (
                        f.name if first else "",
                        model.upper(),
                        v.statistic,
                        _number(v.matched_fdr, "%.3f"),
                        _number(own, "%.3f"),
                        _number(v.auc, "%.3f"),
                    )
                )
                first = False
    return body


def replay_blame_rows(replay: typing.Any) -> typing.Sequence[typing.Sequence[typing.Any]]:
    """Per file and model: its alarms, the tags its isolation blamed most of
    them on (whole names, with counts), and the alarms blamed on none."""
    body = []
    for f in replay.files:
        first = True
        for model, scored in (("AANN", f.aann), ("PCA", f.pca)):
            if scored is None:
                continue
            blamed = ", ".join("%s %d" % (tag, count) for tag, count in scored.blamed) or "-"
            alarms = int(scored.alarm.sum())
            body.append((f.name if first else "", model, alarms, blamed, scored.unexplained))
            first = False
    return body


REPLAY_BLAME_HEADING = (
    "the alarms' isolation: the tags the reconstruction blamed the most alarms on, and the alarms "
    "no single tag explains (reconstructing no one tag brings their SPE under the limit)"
)


def _far_range(values: typing.Sequence[float]) -> str:
    low, high = min(values), max(values)
    return _number(low, "%.4f") if low == high else "%s-%s" % (_number(low, "%.4f"), _number(high, "%.4f"))


def replay_view_heading(replay: typing.Any) -> str:
    """The line above the limit-free table: the matched rate and where each threshold is set."""
    views = replay.views()
    obtained = []
    for model in ("aann", "pca"):
        fars = [views[f.name][model][0].matched_far for f in replay.files if views[f.name].get(model)]
        fars = [far for far in fars if far is not None]
        if fars:
            obtained.append("%s %s" % (model.upper(), _far_range(fars)))
    pools = [(f.name,) + tuple(replay.threshold_rows(f.name)) for f in replay.files if f.fault_start is not None]
    held = sorted({rows for _, rows, left_out in pools if left_out})
    own = [name for name, _, left_out in pools if not left_out]
    there = "false-alarm rate there: %s" % (", ".join(obtained) or "-")
    if held:
        counts = str(held[0]) if len(held) == 1 else "%d-%d" % (held[0], held[-1])
        where = "the other files' normal rows (leave one file out: %s of the %d normal rows; %s)" % (
            counts,
            replay.normal_rows(),
            there,
        )
        if own:
            where += ", and for %s, for which no other file has normal rows, on every file's" % ", ".join(own)
    else:
        where = "the normal rows of every file, its own among them (%d rows; %s)" % (replay.normal_rows(), there)
    return (
        "limit-free: FDR at a matched false-alarm rate of %s, each file's threshold set on %s; "
        "the false-alarm rate at that threshold on the file's own normal rows; "
        "and the ROC area against the rows the threshold is set on" % (separation.percent(replay.far_target), where)
    )


def format_replay(replay: typing.Any) -> str:
    """The replay as a text table below its heading line, then the limit-free
    table and the verdict at the matched rate (when a file has faulty rows)."""
    text = (
        replay_heading(replay)
        + "\n\n"
        + text_table(REPLAY_HEADER, replay_rows(replay), ["<"] + [">"] * (len(REPLAY_HEADER) - 1))
    )
    rows = replay_view_rows(replay)
    if rows and replay.normal_rows():
        text += "\n\n" + replay_view_heading(replay) + "\n\n" + text_table(REPLAY_VIEW_HEADER, rows, "<<<>>>")
        verdict = replay.verdict()
        if verdict:
            text += "\n\n" + "\n".join(verdict)
    blame = replay_blame_rows(replay)
    if any(row[2] for row in blame):
        text += "\n\n" + REPLAY_BLAME_HEADING + "\n\n" + text_table(REPLAY_BLAME_HEADER, blame, "<<><>")
    return text
