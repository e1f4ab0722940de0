"""One self-contained HTML page per model test: tables and charts, images
embedded as data URIs, no script and nothing fetched when it is opened.

Reads what the evaluation produced (the model test with its isolation
figures, the time-ordered scenarios, the detectability sweep, the replay of
recorded data) and what the model's record says of its training data;
computes nothing new.  A replay on its own (no model test) makes a page of
its own section.  A model test given after the first one (a baseline model
on the same request) adds its rows to the result table and its isolation
figures below the first one's.

The functions here gather each section's figures into its view (a dict of
cells and values); the templates under ``templates/`` lay them out, with
every value escaped (``markup``).  The page's template numbers the sections
in the order they are given.
"""

import datetime
import platform
import re
import typing

import markupsafe

from quillfern_deploy import __version__, db
from quillfern_deploy import progress as progress_mod
from quillfern_deploy.evaluation import separation
from quillfern_deploy.evaluation import sweep as sweep_mod
from quillfern_deploy.models import diagnosis, limits, network
from quillfern_deploy.report import baseline, charts, markup, plant, tables
from quillfern_deploy.report.markup import e  # noqa: F401 (the page's escape, for its readers)

View = typing.Dict[str, typing.Any]


class ReportPage(typing.NamedTuple):
    """What one page shows.

    ``tests``: ``[(ModelTest, IsolationSummary or None), ...]``, the model
    under test first (empty: a page of ``replay`` alone); ``timeline``: the
    time-ordered results; ``sweep``: a ``Sweep``; ``comparison``: the PCA
    baseline's rows and the overlap check (``evaluation.comparison.Comparison``);
    ``tag_info``: ``{tag: TagInfo}``, the units and descriptions of the points;
    ``replay``: an ``evaluation.replay.Replay``; ``model``: the ``ModelRecord``
    under test; ``acceptance``: the ``plant.Acceptance`` criteria of the
    verdict (default FDR 0.9 at FAR 1 %); ``store_path``: the model store the
    record came from (shown without a password); ``generated``: when the page
    was written (default: now)."""

    tests: typing.Sequence[typing.Tuple[typing.Any, typing.Any]] = ()
    timeline: typing.Optional[typing.Sequence[typing.Any]] = None
    sweep: typing.Any = None
    comparison: typing.Any = None
    tag_info: typing.Optional[typing.Mapping[str, typing.Any]] = None
    replay: typing.Any = None
    model: typing.Any = None
    acceptance: typing.Optional[plant.Acceptance] = None
    store_path: typing.Optional[str] = None
    generated: typing.Optional[str] = None


class Section(typing.NamedTuple):
    """One numbered section: ``kind`` names its macro in ``sections.html.j2``."""

    kind: str
    title: str
    anchor: str
    view: View


# The code's own headings (no reader's text among them), shown as written.
_TITLES = {
    "model": "Model",
    "result": "Result of the model test",
    "baseline": "AANN beside its PCA baseline",
    "isolation": "Isolation and collateral damage",
    "timeline": "Time-ordered faults",
    "sweep": "Detectability",
    "cleaning": "Cleaning",
    "training": "The model's training data",
    "replay": "Replay of recorded data",
}


class _Drawing:
    """The chart functions, each call advancing a progress bar when there is one."""

    def __init__(self, bar: typing.Any = None) -> None:
        self.bar = bar

    def __getattr__(self, name: str) -> typing.Callable[..., str]:
        draw = getattr(charts, name)

        def drawn(*args: typing.Any) -> str:
            png = draw(*args)
            if self.bar is not None:
                self.bar.update(1)
            return markup.data_uri(png)

        return drawn

    def each(self, name: str, items: typing.Sequence[typing.Any]) -> typing.List[typing.Any]:
        """``charts.<name>(item)`` of every item as data URIs, in order.

        Matplotlib draws on one core, and the charts of a report (a
        timeline a scenario, a chart a replayed file) are independent: with
        several of them and several cores they are drawn in worker
        processes (loky's, as the sweep's runs), the same PNG bytes.
        """
        items = list(items)
        workers = min(network.available_cores(), len(items) // _CHARTS_A_WORKER)
        pool = sweep_mod.worker_pool(workers) if workers > 1 else None
        if pool is None:
            return [getattr(self, name)(item) for item in items]
        size = max(1, -(-len(items) // (2 * workers)))
        futures = [pool.submit(_draw_many, name, items[i : i + size]) for i in range(0, len(items), size)]
        uris = []
        for future in futures:
            for png in future.result():
                uris.append(markup.data_uri(png))
                if self.bar is not None:
                    self.bar.update(1)
        return uris


# below two charts a worker the workers' start costs more than it saves
_CHARTS_A_WORKER = 2


def _draw_many(name: str, items: typing.Sequence[typing.Any]) -> typing.List[bytes]:
    draw = getattr(charts, name)
    return [draw(item) for item in items]


def chart_count(
    tests: typing.Sequence[typing.Any],
    timeline: typing.Optional[typing.Sequence[typing.Any]] = None,
    sweep: typing.Any = None,
    replay: typing.Any = None,
) -> int:
    """How many charts ``render`` draws."""
    count = 1 + sum(1 for _, summary in tests if summary is not None and summary.scenarios) if tests else 0
    return count + len(timeline or ()) + (2 if sweep is not None else 0) + (len(replay.files) if replay else 0)


def _rate(value, good=None, bad=None):
    if value is None:
        return "-"
    text = "%.3f" % value
    if bad is not None and bad(value):
        return (text, "bad")
    if good is not None and good(value):
        return (text, "ok")
    return text


def _pct(value):
    return "-" if value is None else "%.1f %%" % (100.0 * value)


class _Context:
    """What every section reads besides its own results: the tags' units and
    descriptions, the sampling interval false alarms a day are counted at,
    the sigma fault sizes are given in, and the acceptance criteria."""

    def __init__(self, tag_info=None, request=None, model=None, sweep=None, points=(), criteria=None):
        self.tag_info = tag_info or {}
        self.interval_ms, self.interval_source = plant.interval(request, model)
        self.scale, self.scale_source = plant.sigmas(list(points), sweep, model)
        self.criteria = criteria or plant.DEFAULT_ACCEPTANCE
        self.model_verdict = plant.generalisation_verdict(model)

    def label(self, tag, shown=None):
        return plant.label(tag, self.tag_info, shown)

    def short(self, tag):
        return plant.label(tag, self.tag_info, tables.short(tag))

    def unit(self, tag):
        return plant.unit(tag, self.tag_info)

    def per_day(self, far):
        return plant.per_day_text(far, self.interval_ms)

    def sigma_text(self, size, tag):
        value = plant.in_sigma(size, tag, self.scale)
        return "-" if value is None else "%.2f" % value

    def amplitude(self, amp, tag):
        return self.amount(amp, tag, "%.2f")

    def amount(self, value, tag, fmt="%.3g"):
        """A size on ``tag`` with its unit, when the tags table gives one."""
        if not isinstance(value, (int, float)):
            return value
        unit = self.unit(tag)
        return fmt % value + ("" if unit == "-" else " " + unit)

    def far_bad(self, value):
        return value > self.criteria.far

    def fdr_bad(self, value):
        return value < self.criteria.fdr

    def interval_note(self):
        if self.interval_ms is None:
            return "False alarms a day: not known, neither the request nor the model record gives a sampling interval."
        return "False alarms a day: FAR times the %s samples a day at %s (one sample every %s)." % (
            "%g" % (plant.MS_PER_DAY / self.interval_ms),
            self.interval_source,
            plant.duration(self.interval_ms),
        )

    def sigma_note(self):
        if self.scale_source is None:
            return "Sizes in sigma: not known (no sweep, and the model record gives no training standard deviation)."
        return "Sizes in sigma: multiples of %s." % self.scale_source


def _damage_text(damage, ctx):
    if damage is None:
        return "-"
    return "%s: %d rows, mean %.3g, max %.3g" % (
        ctx.short(damage.sensor),
        damage.rows,
        damage.mean_change,
        damage.max_change,
    )


def _blamed_text(scenario, ctx):
    wrong = [(count, point) for point, count in scenario.blamed.items() if point not in scenario.faulted and count]
    if not wrong:
        return "-"
    point = max(wrong)[1]
    return "%s %s" % (ctx.short(point), _pct(scenario.blamed_share(point)))


_RESULT_HEADER = (
    "model",
    "scenario",
    "faulted point",
    "amplitude",
    "in sigma",
    "FDR",
    "FAR",
    "false alarms a day",
    "precision",
    "alarms",
    "explained",
    "isolated right",
    "most blamed other",
    "healthy sensor rewritten",
)


def _result_view(tests, draw, ctx):
    rows, kinds = [], []
    for t, (test, summary) in enumerate(tests):
        iso = dict((s.scenario, s) for s in summary.scenarios) if summary else {}
        extras = {r[0]: r for r in tables.isolation_rows(summary)} if summary else {}
        for n, point, amp, fdr, far, prec in tables.rows(test.outcome, test.request):
            extra = extras.get(n)
            damage = extra[6] if extra else None
            rows.append(
                [
                    test.label,
                    n,
                    ", ".join(ctx.short(p) for p in str(point).split(", ")),
                    ctx.amplitude(amp, point),
                    ctx.sigma_text(amp, point),
                    _rate(fdr, bad=ctx.fdr_bad),
                    _rate(far, bad=ctx.far_bad),
                    ctx.per_day(far),
                    _rate(prec),
                    extra[2] if extra else "-",
                    _pct(extra[3]) if extra else "-",
                    (_pct(extra[4]), "bad" if extra[4] is not None and extra[4] < 0.9 else None) if extra else "-",
                    _blamed_text(iso[n], ctx) if n in iso else "-",
                    _damage_text(damage, ctx),
                ]
            )
            kinds.append("baseline" if t else None)
    return {
        "header": _RESULT_HEADER,
        "rows": markup.cells(rows),
        "row_classes": kinds,
        "far_percent": plant.percent(ctx.criteria.far),
        "chart": draw.rates(tests[0][0].outcome, tests[0][0].request),
    }


def _isolation_view(tests, draw, ctx):
    blocks = []
    for test, summary in tests:
        if summary is None or not summary.scenarios:
            continue
        per = summary.per_sensor()
        collateral = []
        for s in summary.scenarios:
            for c in s.collateral:
                collateral.append(
                    [
                        s.scenario,
                        plant.labels(s.label, ctx.tag_info),
                        ctx.label(c.sensor),
                        c.rows,
                        _pct(c.share),
                        "%.3g" % c.mean_change,
                        "%.3g" % c.max_change,
                        ctx.unit(c.sensor),
                    ]
                )
        blocks.append(
            {
                "label": test.label if len(tests) > 1 else None,
                "chart": draw.confusion(summary),
                "per_sensor": markup.cells(
                    [[ctx.label(p), (_pct(v), "bad" if v is not None and v < 0.9 else None)] for p, v in per.items()]
                ),
                "collateral": markup.cells(collateral),
            }
        )
    return {"blocks": blocks}


def _flag_unreached(rows):
    return [[(c, "bad") if str(c).startswith(tables.NOT_REACHED) else c for c in row] for row in rows]


def _pooled_lead_far(results):
    """The persistence filter's alarmed share over all the leads together, and their samples."""
    alarmed = sum(int(r.filtered[: r.fault_start].sum()) for r in results)
    samples = sum(int(r.fault_start) for r in results)
    return (alarmed / float(samples) if samples else None), samples


def _timeline_rows(results, ctx):
    # the text table's cells, with the sensor labelled, the size in its unit
    # and in sigma, and the false alarms counted a day
    body = []
    for r, row in zip(results, tables.timeline_rows(results)):
        sensor = r.scenario.sensor
        cells = list(row)
        far = r.far
        body.append(
            cells[:2]
            + [ctx.short(sensor)]
            + cells[3:6]
            + [ctx.unit(sensor), ctx.sigma_text(r.size_units, sensor)]
            + [cells[6], (cells[7], "bad") if ctx.far_bad(far) else cells[7], ctx.per_day(far)]
            + cells[8:]
        )
    return body


def _timeline_view(results, draw, ctx):
    header = list(tables.timeline_header(results))
    header = header[:6] + ["unit", "size in sigma"] + header[6:8] + ["false alarms a day"] + header[8:]
    pooled, lead_rows = _pooled_lead_far(results)
    return {
        "persistence": results[0].persistence,
        "header": header,
        "rows": markup.cells(_flag_unreached(_timeline_rows(results, ctx))),
        "pooled": None
        if pooled is None
        else {
            "share": _pct(pooled),
            "samples": lead_rows,
            "hours": None if ctx.interval_ms is None else lead_rows * ctx.interval_ms / 3600000.0,
            "per_day": ctx.per_day(pooled),
        },
        "scenarios": [
            {
                "name": r.scenario.name,
                "chart": chart,
                "alt": "SPE and %s during %s" % (r.scenario.sensor, r.scenario.name),
            }
            for r, chart in zip(results, draw.each("timeline", results))
        ],
    }


def _sweep_view(sweep, draw, ctx):
    return {
        "sweep": sweep,
        "rows": markup.cells(_flag_unreached(_labelled(tables.sweep_rows(sweep), ctx))),
        "header": tables.SWEEP_HEADER,
        "detectability": draw.detectability(sweep),
        "roc": draw.roc(sweep),
        "auc_header": ["sensor"] + ["%g sigma" % k for k in sweep.sizes],
        "auc_rows": markup.cells([[ctx.label(s.sensor)] + ["%.3f" % a for a in s.auc] for s in sweep.sensors]),
        "beside": _sweep_baseline(sweep),
    }


def _labelled(rows, ctx):
    """Rows whose first cell is a tag, with the tag's description and unit."""
    return [[ctx.label(row[0])] + list(row[1:]) for row in rows]


def _sweep_baseline(sweep):
    """The AANN beside the PCA baseline in the sweep: minimum detectable sizes,
    ROC areas and FDR at the matched false-alarm rate, and the verdict lines."""
    if sweep.beside is None:
        return None
    from quillfern_deploy.evaluation.sweep import DETECTABLE

    return {
        "beside": sweep.beside,
        "matched": tables.sweep_matched_text(sweep),
        "detectable": DETECTABLE,
        "minimum_header": tables.SWEEP_MINIMUM_HEADER,
        "minimum_rows": markup.cells(_flag_unreached(tables.sweep_minimum_rows(sweep))),
        "size_header": tables.sweep_size_header(sweep),
        "auc_rows": markup.cells(tables.sweep_size_rows(sweep, "auc")),
        "matched_rows": markup.cells(tables.sweep_size_rows(sweep, "matched_fdr")),
        "verdict": sweep.verdict(),
    }


def _replay_view(replay, draw):
    rows = []
    for f, row in zip(replay.files, tables.replay_rows(replay)):
        cells = list(row)
        pca = f.pca
        for k, value, bad in (
            (3, f.aann.fdr, lambda v: v < 0.9),
            (4, pca.fdr if pca else None, lambda v: v < 0.9),
            (5, f.aann.far, lambda v: v > 0.05),
            (6, pca.far if pca else None, lambda v: v > 0.05),
        ):
            if value is not None and bad(value):
                cells[k] = (cells[k], "bad")
        rows.append(cells)
    views = tables.replay_view_rows(replay)
    blame = tables.replay_blame_rows(replay)
    matched = bool(views and replay.normal_rows())
    return {
        "heading": tables.replay_heading(replay),
        "persistence": replay.persistence,
        "header": tables.REPLAY_HEADER,
        "rows": markup.cells(_flag_unreached(rows)),
        "view_heading": tables.replay_view_heading(replay) if matched else None,
        "view_header": tables.REPLAY_VIEW_HEADER,
        "view_rows": markup.cells(views) if matched else [],
        "verdict": replay.verdict() if matched else [],
        "blame_heading": tables.REPLAY_BLAME_HEADING[0].upper() + tables.REPLAY_BLAME_HEADING[1:],
        "blame_header": tables.REPLAY_BLAME_HEADER,
        "blame_rows": markup.cells(blame) if any(row[2] for row in blame) else [],
        "files": [
            {"name": f.name, "chart": chart} for f, chart in zip(replay.files, draw.each("replay", replay.files))
        ],
    }


def _cleaning_view(test):
    removed = test.cleaning.removed() if test.cleaning is not None else None
    rows = [[label, "-" if count is None else count] for label, count in tables.cleaning_rows(test.outcome, removed)]
    return {"rows": markup.cells(rows), "counted": removed is not None}


def _limit_text(entry):
    """The control limit with its bootstrap band and how many held-out rows lie beyond it."""
    tail = entry.get("tail_rows")
    return "Control limit %.5g (%g %% band %.5g .. %.5g%s): %s at level %g on %d held-out rows." % (
        entry["value"],
        100 * entry["band_confidence"],
        entry["band"][0],
        entry["band"][1],
        "" if tail is None else ", %d held-out row%s beyond it" % (tail, "" if tail == 1 else "s"),
        entry["method"],
        entry["level"],
        entry["rows"],
    )


def _limit_warning(model):
    entry = model.limit if model is not None else None
    thin = limits.record_warning(entry) if entry else None
    if thin is None:
        return None
    return thin[0].upper() + thin[1:] + "."


_MISSING = "-"


def _number(value, fmt="%.3g"):
    return fmt % value if isinstance(value, (int, float)) and not isinstance(value, bool) else _MISSING


def _periods(periods):
    if not periods:
        return _MISSING
    return "; ".join("%s to %s" % (st, et) for st, et in periods)


def _training_rows(prov):
    rows = prov.get("rows")
    if rows is None:
        return _MISSING
    fit, held = prov.get("fit_rows"), prov.get("holdout_rows")
    if fit is None or held is None:
        return "%d" % rows
    return "%d (%d fitted, %d held out for the limit and the fit's stop)" % (rows, fit, held)


def _network(model, prov):
    if not model.layers:
        return _MISSING
    text = "layers %s" % "-".join(str(w) for w in model.layers)
    conv = model.convergence or {}
    iterations = conv.get("iterations", prov.get("iterations"))
    converged = conv.get("converged", prov.get("converged"))
    if iterations is not None:
        text += "; %d iterations, %s" % (iterations, "converged" if converged else "not converged")
    fit, held = conv.get("fit_loss", prov.get("final_loss")), conv.get("validation_loss", prov.get("validation_loss"))
    if fit is not None and held is not None:
        text += "; loss %.3g fitted, %.3g held out" % (fit, held)
    return text


def _alpha(model, prov):
    conv = model.convergence or {}
    alpha = conv.get("alpha", prov.get("alpha"))
    if alpha is None:
        return _MISSING
    grid = conv.get("alpha_grid") or prov.get("alpha_grid")
    tried = [g.get("alpha") for g in grid or () if isinstance(g, dict) and g.get("alpha") is not None]
    chosen = _number(alpha, "%g")
    if len(tried) > 1:
        return "%s, the lowest held-out loss among %s" % (chosen, ", ".join(_number(a, "%g") for a in tried))
    return chosen


def _pca(model):
    try:
        base = model.baseline
    except (KeyError, TypeError, ValueError):  # a damaged entry: nothing to show
        base = None
    if base is None:
        return _MISSING
    scaling = {"autoscale": "autoscaled", "minmax": "min-max scaled"}.get(base.scaling or "minmax", base.scaling)
    return "%s, %d component%s, SPE limit %s" % (
        scaling,
        base.components,
        "" if base.components == 1 else "s",
        _number(base.sigma, "%.5g"),
    )


def _cleaned(model):
    found = diagnosis.of_record(model)
    if found is None:
        return _MISSING
    return "kept %d of the %d grid rows of the training periods (see the section on the training data)" % (
        found["kept_rows"],
        found["grid_rows"],
    )


def _software(prov):
    libraries = prov.get("libraries")
    if not isinstance(libraries, dict) or not libraries:
        return _MISSING
    return ", ".join("%s %s" % (name, version or "missing") for name, version in libraries.items())


def _model_rows(model, request, store_path):
    """``[(field, value), ...]`` of the model under test; "-" for what its record lacks."""
    prov = (model.provenance if model is not None else None) or {}
    model_id = request.model_id if request is not None else None
    version = request.version if request is not None and request.has_version else None
    rows = [
        ("model", "%s, version %s" % (model_id or _MISSING, version or _MISSING)),
        ("model store", db.shown(store_path) if store_path else _MISSING),
    ]
    if model is None:
        return rows + [("record", "not readable from the store: nothing more to show")]
    limit = model.limit
    rows += [
        ("training periods", _periods(model.train_periods or prov.get("periods"))),
        ("training rows", _training_rows(prov)),
        ("sampling interval", plant.duration(prov.get("interval_ms"))),
        ("points", "%d: %s" % (len(model.points), ", ".join(model.points)) if model.points else _MISSING),
        ("network", _network(model, prov)),
        ("weight decay (alpha)", _alpha(model, prov)),
        ("control limit", _limit_text(limit) if limit else _number(model.sigma, "%.5g")),
        ("limit set on", (limit or {}).get("set_on") or _MISSING),
        ("PCA baseline", _pca(model)),
        ("cleaning of the training data", _cleaned(model)),
        ("trained", "%s, seed %s" % (prov.get("trained_at") or _MISSING, _number(prov.get("seed"), "%d"))),
        ("software when trained", _software(prov)),
        ("training data SHA-256", prov.get("data_sha256") or _MISSING),
        ("report written by", "quillfern_deploy %s, Python %s" % (__version__, platform.python_version())),
    ]
    return rows


def _model_view(model, request, store_path, points, ctx):
    """The model under test: where it is stored, what it was trained on, how
    its limit was set, and what the test's points are in the plant."""
    return {
        "rows": markup.cells([[(f, "field"), v] for f, v in _model_rows(model, request, store_path)]),
        "warning": _limit_warning(model),
        "points": _points_rows(points, ctx.tag_info),
    }


def _training_view(model):
    """What cleaning did to the model's training data, rule by rule and tag by tag."""
    found = diagnosis.of_record(model) if model is not None else None
    if found is None:
        return None
    worst = diagnosis.worst(found)
    left = found.get("left_out") or []
    marks = [
        [tag, "kept", counts.get("any", 0)] + [counts.get(r, 0) for r in diagnosis.REASONS] for tag, counts in worst
    ]
    marks += [
        [(entry["tag"], "bad"), ("left out", "bad"), entry["counts"].get("any", 0)]
        + [entry["counts"].get(r, 0) for r in diagnosis.REASONS]
        for entry in left
    ]
    return {
        "layers": "-".join(str(w) for w in model.layers) if model.layers else "-",
        "points": ", ".join(model.points or []),
        "found": found,
        "removed": markup.cells([[r, n] for r, n in found["removed"].items()]),
        "marks_header": ["tag", "", "rows hit"] + ["%s" % diagnosis.WORDS[r] for r in diagnosis.REASONS],
        "marks": markup.cells(marks),
        "held": ", ".join(sorted(found.get("held") or {})),
    }


def verdict_rows(test: typing.Any, ctx: typing.Any) -> typing.List[typing.Tuple[typing.Any, ...]]:
    """``[(scenario, point, fdr, far, passed, reasons), ...]`` of the model
    test against the acceptance criteria."""
    out = []
    for n, point, _, fdr, far, _ in tables.rows(test.outcome, test.request):
        passed, reasons = plant.judge(fdr, far, ctx.criteria)
        out.append((n, point, fdr, far, passed, reasons))
    return out


def _verdict_view(test, comparison, ctx):
    """The box at the top: which scenarios meet the acceptance criteria, and
    how the AANN fares against PCA at the matched false-alarm rate."""
    judged = verdict_rows(test, ctx)
    rows = [
        [
            n,
            plant.labels(point, ctx.tag_info),
            _rate(fdr, bad=ctx.fdr_bad) if isinstance(fdr, (int, float)) else "-",
            _rate(far, bad=ctx.far_bad) if isinstance(far, (int, float)) else "-",
            ctx.per_day(far),
            ("pass", "l ok") if ok else ("fail: " + "; ".join(reasons), "l bad"),
        ]
        for n, point, fdr, far, ok, reasons in judged
    ]
    return {
        "passed": sum(1 for r in judged if r[4]),
        "judged": len(judged),
        "criteria": ctx.criteria,
        "far_percent": plant.percent(ctx.criteria.far),
        "far_per_day": ctx.per_day(ctx.criteria.far),
        "rows": markup.cells(rows),
        "lines": ctx.model_verdict + (separation.matched_verdict(comparison) if comparison is not None else []),
    }


def _anchor(title, taken):
    slug = re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-") or "section"
    anchor, k = slug, 2
    while anchor in taken:
        anchor, k = "%s-%d" % (slug, k), k + 1
    taken.add(anchor)
    return anchor


def sections(
    parts: typing.Iterable[typing.Tuple[str, typing.Optional[View]]],
    titles: typing.Optional[typing.Mapping[str, str]] = None,
) -> typing.List[Section]:
    """The ``(kind, view)`` parts that have a view (None: the section is left
    out), in page order, each with its title (``titles`` by kind, the page's
    own by default) and an anchor no other section has; the verdict box's
    anchor is taken.  The page's template numbers them as they come."""
    titles = _TITLES if titles is None else titles
    taken = set(["verdict"])
    return [
        Section(kind, markupsafe.Markup(titles[kind]), _anchor(titles[kind], taken), view)
        for kind, view in parts
        if view is not None
    ]


def _glance(tests, timeline, sweep, ctx):
    """The findings worth reading first; None when there are none."""
    test, summary = tests[0]
    found: View = dict.fromkeys(("weakest", "rewrite", "undetectable", "unconfirmed"))
    if summary is not None:
        per = summary.per_sensor()
        if per:
            worst = min(per, key=lambda p: per[p] if per[p] is not None else 2.0)
            found["weakest"] = {"sensor": ctx.label(worst), "share": _pct(per[worst])}
        damage = [(c.rows * c.mean_change, c, s) for s in summary.scenarios for c in s.collateral]
        if damage:
            _, c, s = max(damage, key=lambda d: d[0])
            found["rewrite"] = {
                "sensor": ctx.label(c.sensor),
                "rows": c.rows,
                "change": ctx.amount(c.mean_change, c.sensor),
                "scenario": s.label,
            }
    if sweep is not None:
        missing = [s.sensor for s in sweep.sensors if s.minimum_detectable is None]
        if missing:
            found["undetectable"] = {"largest": sweep.sizes[-1], "sensors": ", ".join(ctx.label(m) for m in missing)}
    if timeline:
        slow = [r for r in timeline if r.first_persistent[0] is None]
        if slow:
            found["unconfirmed"] = ", ".join(r.scenario.name for r in slow)
    return found if any(found.values()) else None


def _points_rows(points, tag_info):
    """The points with the unit and description the sample store gives them,
    when it describes any of them (None when it describes none)."""
    tag_info = tag_info or {}
    if not any(p in tag_info for p in points):
        return None
    none = (None, None, None)
    return markup.cells([[p, tag_info.get(p, none)[0] or "", tag_info.get(p, none)[1] or ""] for p in points])


def render(page: ReportPage, bar: typing.Any = None) -> str:
    """The page as text; ``bar``: a progress bar advanced by each chart drawn."""
    draw = _Drawing(bar)
    generated = page.generated or datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    tests, replay = page.tests, page.replay
    if not tests:
        if replay is None:
            raise ValueError("a report needs a model test or a replay")
        return markup.render(
            "replay.html.j2",
            title="Replay of model %s (%s)" % (replay.model_id, replay.version),
            points=", ".join(replay.points),
            generated=generated,
            replay=_replay_view(replay, draw),
        )
    test = tests[0][0]
    request = test.request
    ctx = _Context(page.tag_info, request, page.model, page.sweep, test.points, page.acceptance)
    comparison, timeline, sweep = page.comparison, page.timeline, page.sweep
    verdict = _verdict_view(test, comparison, ctx)
    numbered = sections(
        [
            ("model", _model_view(page.model, request, page.store_path, test.points, ctx)),
            ("result", _result_view(tests, draw, ctx)),
            (
                "baseline",
                baseline.html_view(comparison, request, ctx.tag_info, ctx.interval_ms)
                if comparison is not None
                else None,
            ),
            ("isolation", _isolation_view(tests, draw, ctx)),
            ("timeline", _timeline_view(timeline, draw, ctx) if timeline else None),
            ("sweep", _sweep_view(sweep, draw, ctx) if sweep is not None else None),
            ("cleaning", _cleaning_view(test)),
            ("training", _training_view(page.model)),
            ("replay", _replay_view(replay, draw) if replay is not None else None),
        ]
    )
    return markup.render(
        "report.html.j2",
        title="Model test of model %s (%s)" % (request.model_id, request.version if request.has_version else ""),
        outcome=test.outcome,
        points=", ".join(test.points),
        generated=generated,
        sections=numbered,
        verdict=verdict,
        overlap=comparison.overlap if comparison is not None else None,
        glance=_glance(tests, timeline, sweep, ctx),
        ctx=ctx,
    )


def write(path: str, page: ReportPage, progress: bool = False, stream: typing.Any = None) -> str:
    """Write the page (UTF-8) to ``path`` and give ``path`` back; with
    ``progress`` a progress bar (on ``stream``) counts the charts."""
    bar = progress_mod.bar(
        chart_count(page.tests, page.timeline, page.sweep, page.replay), "report", "chart", stream, progress
    )
    try:
        text = render(page, bar)
    finally:
        if bar is not None:
            bar.close()
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path
