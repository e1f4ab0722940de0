"""One self-contained HTML page per model test: tables and charts, images
embedded as data URIs, no script and nothing fetched when it is opened.

Reads what the evaluation produced (the model test with its isolation
figures, the time-ordered scenarios, the detectability sweep, the replay of
recorded data) and what the model's record says of its training data;
computes nothing new.  A replay on its own (no model test) makes a page of
its own section.  A model test given after the first one (a baseline model
on the same request) adds its rows to the result table and its isolation
figures below the first one's.
"""

import datetime
import io
import platform
import re

from quillfern_deploy import __version__
from quillfern_deploy import progress as progress_mod
from quillfern_deploy.models import diagnosis, limits
from quillfern_deploy.report import baseline, charts, plant, tables
from quillfern_deploy.report.markup import e, image, table  # noqa: F401

STYLE = """
body{font-family:"DejaVu Sans",Arial,Helvetica,sans-serif;color:#1a202c;margin:0;background:#f7fafc}
main{max-width:1100px;margin:0 auto;padding:18px 28px 40px;background:#fff}
h1{font-size:22px;margin:6px 0 4px}
h2{font-size:17px;margin:28px 0 8px;border-bottom:2px solid #2b6cb0;padding-bottom:3px}
h3{font-size:14px;margin:18px 0 6px}
p,li{font-size:13px;line-height:1.45}
.meta{color:#4a5568;font-size:12px}
table{border-collapse:collapse;font-size:12px;margin:6px 0 12px}
th,td{border:1px solid #cbd5e0;padding:3px 7px;text-align:right}
th{background:#edf2f7}
td.l,th.l{text-align:left}
td.field{background:#edf2f7;font-weight:bold;white-space:nowrap}
tr.baseline td{background:#fffaf0}
.bad{color:#c53030;font-weight:bold}
.ok{color:#2f855a}
.glance{background:#ebf8ff;border-left:4px solid #2b6cb0;padding:6px 14px;margin:10px 0}
.verdict{background:#f7fafc;border:1px solid #cbd5e0;border-left:4px solid #2d3748;padding:6px 14px;margin:10px 0}
.verdict{font-size:13px}
.verdict table{margin:4px 0 6px}
nav.contents{font-size:13px;margin:8px 0 4px}
nav.contents ol{margin:4px 0;padding-left:0;list-style:none;columns:3}
nav.contents li{margin:1px 0}
nav.contents a{color:#2b6cb0;text-decoration:none}
nav.contents a:hover{text-decoration:underline}
h2[id]{scroll-margin-top:8px}
img{max-width:100%;height:auto;display:block;margin:6px 0 14px}
.note{color:#4a5568;font-size:12px}
"""


class _Drawing(object):
    """The chart functions, each call advancing a progress bar when there is one."""

    def __init__(self, bar=None):
        self.bar = bar

    def __getattr__(self, name):
        draw = getattr(charts, name)

        def drawn(*args):
            png = draw(*args)
            if self.bar is not None:
                self.bar.update(1)
            return png

        return drawn


def chart_count(tests, timeline=None, sweep=None, replay=None):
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


class _Context(object):
    """What every section reads besides its own results: the tags' units and
    descriptions, the sampling interval false alarms a day are counted at,
    the sigma fault sizes are given in, and the acceptance criteria."""

    def __init__(self, tag_info=None, request=None, model=None, sweep=None, points=(), criteria=None):
        self.tag_info = tag_info or {}
        self.interval_ms, self.interval_source = plant.interval(request, model)
        self.scale, self.scale_source = plant.sigmas(list(points), sweep, model)
        self.criteria = criteria or plant.DEFAULT_ACCEPTANCE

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


def _result_section(tests, draw, ctx):
    header = [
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
    ]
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
    body = [
        "<h2>Result of the model test</h2>",
        '<p class="note">One row per fault scenario of the request (random test rows, the fault '
        "on every row). Amplitude in the point's engineering units, and in sigma beside it. "
        "FDR: share of faulted rows that alarm; FAR: share of alarms on the same "
        "rows without the fault; precision: how much of the fault the reconstruction removed. "
        "<i>Isolated right</i>: share of the alarms blamed on the faulted sensor; <i>explained</i>: "
        "share of the alarms whose reconstruction brought the SPE under the limit. Red: FDR below "
        "%g, FAR above %s (the acceptance criteria), isolation below 90 %%. %s %s</p>"
        % (ctx.criteria.fdr, e(plant.percent(ctx.criteria.far)), e(ctx.interval_note()), e(ctx.sigma_note())),
        table(header, rows, left=3, row_class=lambda k: kinds[k]),
        image(draw.rates(tests[0][0].outcome, tests[0][0].request), "rates per scenario"),
    ]
    return "\n".join(body)


def _isolation_section(tests, draw, ctx):
    out = ["<h2>Isolation and collateral damage</h2>"]
    for test, summary in tests:
        if summary is None or not summary.scenarios:
            continue
        if len(tests) > 1:
            out.append("<h3>%s</h3>" % e(test.label))
        out.append(
            '<p class="note">Which sensor the alarms of each scenario were blamed on. '
            "A row off the diagonal means an operator would be sent to the wrong "
            "sensor.</p>"
        )
        out.append(image(draw.confusion(summary), "isolation confusion heat map"))
        per = summary.per_sensor()
        out.append("<h3>Correct isolation per faulted sensor</h3>")
        out.append(
            table(
                ["sensor", "alarms blamed on it"],
                [[ctx.label(p), (_pct(v), "bad" if v is not None and v < 0.9 else None)] for p, v in per.items()],
            )
        )
        rows = []
        for s in summary.scenarios:
            for c in s.collateral:
                rows.append(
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
        out.append("<h3>Healthy sensors the reconstruction rewrote</h3>")
        if rows:
            out.append(
                '<p class="note">Rows where a sensor without fault was replaced by the '
                "network's estimate, and by how much (engineering units).</p>"
            )
            out.append(
                table(
                    [
                        "scenario",
                        "faulted",
                        "healthy sensor",
                        "rows",
                        "share of rows",
                        "mean change",
                        "max change",
                        "unit",
                    ],
                    rows,
                    left=3,
                )
            )
        else:
            out.append("<p>None: every rewritten value belonged to a faulted sensor.</p>")
    return "\n".join(out)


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


def _timeline_section(results, draw, ctx):
    if not results:
        return ""
    n, m = results[0].persistence
    header = list(tables.timeline_header(results))
    header = header[:6] + ["unit", "size in sigma"] + header[6:8] + ["false alarms a day"] + header[8:]
    pooled, lead_rows = _pooled_lead_far(results)
    out = [
        "<h2>Time-ordered faults</h2>",
        '<p class="note">Each fault is put on a contiguous stretch of the test data, in time '
        "order, after a fault-free lead-in. Delay: samples (minutes) from the fault's first "
        "sample to the first alarm, and to the first alarm of the %d-of-%d persistence filter "
        "(at least %d alarms among the last %d samples). FDR/FAR as the detection routine "
        "reports them for the window. Size in the sensor's engineering units and in sigma. %s %s</p>"
        % (n, m, n, m, e(ctx.interval_note()), e(ctx.sigma_note())),
        table(header, _flag_unreached(_timeline_rows(results, ctx)), left=4),
    ]
    if pooled is not None:
        out.append(
            '<div class="glance">The %d-of-%d persistence filter alarms on %s of the %d fault-free lead-in '
            "samples of all the scenarios together%s: <b>%s false alarms a day</b> after the filter.</div>"
            % (
                n,
                m,
                e(_pct(pooled)),
                lead_rows,
                "" if ctx.interval_ms is None else " (%.1f hours of data)" % (lead_rows * ctx.interval_ms / 3600000.0),
                e(ctx.per_day(pooled)),
            )
        )
    for r in results:
        out.append("<h3>%s</h3>" % e(r.scenario.name))
        out.append(image(draw.timeline(r), "SPE and %s during %s" % (r.scenario.sensor, r.scenario.name)))
    return "\n".join(out)


def _sweep_section(sweep, draw, ctx):
    if sweep is None:
        return ""
    mean, low, high = sweep.far_interval
    auc_rows = [[ctx.label(s.sensor)] + ["%.3f" % a for a in s.auc] for s in sweep.sensors]
    return "\n".join(
        [
            "<h2>4. Detectability</h2>",
            '<p class="note">A bias on one sensor at a time, sized in multiples (sigma) of that '
            "sensor's %s; the noise from second differences stands beside it, and on a slow process "
            "it is a fraction of the spread. %d seeds per size (%s), %d rows per run. Minimum "
            "detectable fault: the smallest size whose mean FDR reaches 0.9.</p>"
            % (e(sweep.scale), sweep.seeds, e(sweep.seed_rows), sweep.rows or 0),
            '<div class="glance">False-alarm rate at the control limit: <b>%.4f</b>, 95 %% interval '
            "over the seeds [%.4f, %.4f].</div>" % (mean, low, high),
            table(tables.SWEEP_HEADER, _flag_unreached(_labelled(tables.sweep_rows(sweep), ctx))),
            image(draw.detectability(sweep), "detectability curves"),
            image(draw.roc(sweep), "ROC curves"),
            "<h3>Area under the ROC curve</h3>",
            table(["sensor"] + ["%g sigma" % k for k in sweep.sizes], auc_rows),
            _sweep_baseline(sweep),
        ]
    )


def _labelled(rows, ctx):
    """Rows whose first cell is a tag, with the tag's description and unit."""
    return [[ctx.label(row[0])] + list(row[1:]) for row in rows]


def _sweep_baseline(sweep):
    """The AANN beside the PCA baseline in the sweep: minimum detectable sizes,
    ROC areas and FDR at the matched false-alarm rate, and the verdict lines."""
    if sweep.beside is None:
        return "" if sweep.baseline_note is None else '<p class="note">%s.</p>' % e(sweep.baseline_note)
    from quillfern_deploy.evaluation.sweep import DETECTABLE

    mean, low, high = sweep.beside.pca_far_interval
    out = [
        "<h3>AANN beside the PCA baseline</h3>",
        '<p class="note">The %s, scored on the very rows and faults of every run above. '
        "False-alarm rate at its own limit %.4f, 95 %% interval over the seeds [%.4f, %.4f]. "
        "The limit-free figures compare both models at a %s.</p>"
        % (e(sweep.beside.described), mean, low, high, e(tables.sweep_matched_text(sweep))),
        '<p class="note">Minimum detectable bias on SPE: the smallest size whose FDR reaches %g.</p>' % DETECTABLE,
        table(tables.SWEEP_MINIMUM_HEADER, _flag_unreached(tables.sweep_minimum_rows(sweep))),
        "<h3>ROC area, AANN and PCA</h3>",
        table(tables.sweep_size_header(sweep), tables.sweep_size_rows(sweep, "auc"), left=2),
        "<h3>FDR at the matched false-alarm rate</h3>",
        table(tables.sweep_size_header(sweep), tables.sweep_size_rows(sweep, "matched_fdr"), left=2),
    ]
    verdict = sweep.verdict()
    if verdict:
        out.append(
            '<p class="note">Per sensor the means over the %d swept sizes: %s</p>' % (len(sweep.sizes), e(verdict[0]))
        )
    out.extend('<div class="glance">%s</div>' % e(line) for line in verdict[1:])
    return "\n".join(out)


def _replay_section(replay, draw, number=None):
    if replay is None:
        return ""
    n, m = replay.persistence
    out = [
        "<h2>%sReplay of recorded data</h2>" % ("%d. " % number if number else ""),
        '<p class="note">%s. The recorded rows go through the detection routine as they are, '
        "no fault added. FDR: share of the faulty rows in alarm; FAR: share of the normal rows in "
        "alarm; first alarm: minutes from the first faulty row to the first alarm at or after it. "
        "Rows lacking a value of a model point (or their label) are skipped. Charts: faulty rows "
        "shaded, triangles the %d-of-%d persistence filter's alarms. Red: FDR below 0.9, FAR above "
        "0.05.</p>" % (e(tables.replay_heading(replay)), n, m),
    ]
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
    out.append(table(tables.REPLAY_HEADER, _flag_unreached(rows)))
    views = tables.replay_view_rows(replay)
    if views and replay.normal_rows():
        out.append('<p class="note">%s.</p>' % e(tables.replay_view_heading(replay)))
        out.append(table(tables.REPLAY_VIEW_HEADER, [list(r) for r in views], left=3))
        for line in replay.verdict():
            out.append('<p class="%s">%s</p>' % ("bad" if line.startswith("note:") else "note", e(line)))
    for f in replay.files:
        out.append("<h3>%s</h3>" % e(f.name))
        out.append(image(draw.replay(f), "SPE over time of %s" % f.name))
    return "\n".join(out)


def _page_start(title):
    """The lines of a page up to its heading: one style sheet, nothing fetched."""
    return [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        "<title>%s</title><style>%s</style></head><body><main>" % (e(title), STYLE),
        "<h1>%s</h1>" % e(title),
    ]


def _replay_page(replay, draw, generated):
    parts = _page_start("Replay of model %s (%s)" % (replay.model_id, replay.version)) + [
        '<p class="meta">points: %s &middot; written %s</p>' % (e(", ".join(replay.points)), e(generated)),
        _replay_section(replay, draw),
        "</main></body></html>",
    ]
    return "\n".join(parts) + "\n"


def _cleaning_section(test):
    removed = test.cleaning.removed() if test.cleaning is not None else None
    rows = [[label, "-" if count is None else count] for label, count in tables.cleaning_rows(test.outcome, removed)]
    note = "" if removed is not None else ('<p class="note">The cleaning service did not report per-rule counts.</p>')
    return "\n".join(["<h2>Cleaning</h2>", table(["", "samples"], rows), note])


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
        return ""
    return '<p class="bad">%s</p>' % e(thin[0].upper() + thin[1:] + ".")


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


def _model_rows(model, request, store_path, ctx):
    """``[(field, value), ...]`` of the model under test; "-" for what its record lacks."""
    prov = (model.provenance if model is not None else None) or {}
    model_id = request.model_id if request is not None else None
    version = request.version if request is not None and request.has_version else None
    rows = [
        ("model", "%s, version %s" % (model_id or _MISSING, version or _MISSING)),
        ("model store", store_path or _MISSING),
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


def _model_section(model, request, store_path, points, ctx):
    """The model under test: where it is stored, what it was trained on, how
    its limit was set, and what the test's points are in the plant."""
    out = [
        "<h2>Model</h2>",
        '<p class="note">The model under test as its record in the store describes it; '
        '"-" where the record (an older trainer\'s) does not say.</p>',
        table(None, [[(f, "field"), v] for f, v in _model_rows(model, request, store_path, ctx)], left=2),
        _limit_warning(model),
        _points_table(points, ctx.tag_info),
    ]
    return "\n".join(p for p in out if p)


def _training_data_section(model):
    """What cleaning did to the model's training data, rule by rule and tag by tag."""
    found = diagnosis.of_record(model) if model is not None else None
    if found is None:
        return ""
    rows = found["grid_rows"]
    layers = "-".join(str(w) for w in model.layers) if model.layers else "-"
    out = [
        "<h2>The model's training data</h2>",
        '<p class="note">Network %s on the points %s. Cleaning kept %d of the %d grid rows of the '
        "training periods%s%s. A tag's marks may overlap; a row goes when any mark of any tag hits "
        "it, and counts under its first reason.</p>"
        % (
            e(layers),
            e(", ".join(model.points or [])),
            found["kept_rows"],
            rows,
            ""
            if found.get("kept_with_every_tag") is None
            else " (%d before the tags below were left out)" % found["kept_with_every_tag"],
            "; %d rows had no value at all (gaps in the data), which no tag's count includes" % found["empty_rows"]
            if found.get("empty_rows")
            else "",
        ),
        table(["rule", "rows removed"], [[r, n] for r, n in found["removed"].items()]),
    ]
    worst = diagnosis.worst(found)
    left = found.get("left_out") or []
    if worst or left:
        marks = [
            [tag, "kept", counts.get("any", 0)] + [counts.get(r, 0) for r in diagnosis.REASONS] for tag, counts in worst
        ]
        marks += [
            [(entry["tag"], "bad"), ("left out", "bad"), entry["counts"].get("any", 0)]
            + [entry["counts"].get(r, 0) for r in diagnosis.REASONS]
            for entry in left
        ]
        out.append(
            table(["tag", "", "rows hit"] + ["%s" % diagnosis.WORDS[r] for r in diagnosis.REASONS], marks, left=2)
        )
    held = found.get("held") or {}
    if held:
        out.append(
            '<p class="note">Held tags (their value kept between updates; the rules look at their updates): %s.</p>'
            % e(", ".join(sorted(held)))
        )
    return "\n".join(out)


def verdict_rows(test, ctx):
    """``[(scenario, point, fdr, far, passed, reasons), ...]`` of the model
    test against the acceptance criteria."""
    out = []
    for n, point, _, fdr, far, _ in tables.rows(test.outcome, test.request):
        passed, reasons = plant.judge(fdr, far, ctx.criteria)
        out.append((n, point, fdr, far, passed, reasons))
    return out


def _verdict(test, comparison, ctx):
    """The box at the top: which scenarios meet the acceptance criteria, and
    how the AANN fares against PCA at the matched false-alarm rate."""
    judged = verdict_rows(test, ctx)
    passed = [r for r in judged if r[4]]
    criteria = ctx.criteria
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
    out = [
        '<div class="verdict" id="verdict"><b>Verdict</b>: %d of %d scenarios meet the acceptance criteria, '
        "FDR &ge; %g at FAR &le; %s (%s false alarms a day)%s."
        % (
            len(passed),
            len(judged),
            criteria.fdr,
            e(plant.percent(criteria.far)),
            e(ctx.per_day(criteria.far)),
            ""
            if not judged
            else ' &mdash; <b class="%s">%s</b>'
            % (
                "ok" if len(passed) == len(judged) else "bad",
                "accepted" if len(passed) == len(judged) else "not accepted",
            ),
        ),
        '<p class="note">Set with <code>run --accept-fdr %g --accept-far %g</code>. %s</p>'
        % (criteria.fdr, criteria.far, e(ctx.interval_note())),
        table(["scenario", "faulted point", "FDR", "FAR", "false alarms a day", "verdict"], rows, left=2),
    ]
    lines = baseline.matched_verdict(comparison) if comparison is not None else []
    for line in lines:
        out.append('<p class="%s">%s</p>' % ("bad" if line.startswith("note:") else "note", e(line)))
    out.append("</div>")
    return "\n".join(out)


def _anchor(title, taken):
    slug = re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-") or "section"
    anchor, k = slug, 2
    while anchor in taken:
        anchor, k = "%s-%d" % (slug, k), k + 1
    taken.add(anchor)
    return anchor


_HEADING = re.compile(r"<h2>(?:\d+\. )?(.*?)</h2>")


def number_sections(parts):
    """The parts with their ``<h2>`` headings numbered in page order and given
    an anchor, and the contents list linking to them; a heading's own number,
    if it has one, gives way to its place on the page."""
    taken = set(["verdict"])
    entries = []

    def numbered(match):
        title = match.group(1)
        anchor = _anchor(re.sub(r"<[^>]+>", "", title), taken)
        entries.append((anchor, title))
        return '<h2 id="%s">%d. %s</h2>' % (anchor, len(entries), title)

    out = [_HEADING.sub(numbered, p) for p in parts]
    return out, entries


def _contents(entries, verdict=True):
    items = ['<li><a href="#verdict">Verdict</a></li>'] if verdict else []
    items += ['<li><a href="#%s">%d. %s</a></li>' % (a, k, t) for k, (a, t) in enumerate(entries, 1)]
    return '<nav class="contents"><b>Contents</b><ol>%s</ol></nav>' % "".join(items)


def _glance(tests, timeline, sweep, ctx):
    test, summary = tests[0]
    items = []
    if summary is not None:
        per = summary.per_sensor()
        if per:
            worst = min(per, key=lambda p: per[p] if per[p] is not None else 2.0)
            items.append(
                "Weakest isolation: faults on <b>%s</b>, %s of their alarms blamed on it."
                % (e(ctx.label(worst)), e(_pct(per[worst])))
            )
        damage = [(c.rows * c.mean_change, c, s) for s in summary.scenarios for c in s.collateral]
        if damage:
            _, c, s = max(damage, key=lambda d: d[0])
            items.append(
                "Largest collateral rewrite: healthy <b>%s</b> changed in %d rows by "
                "%s on average during the %s fault."
                % (e(ctx.label(c.sensor)), c.rows, e(ctx.amount(c.mean_change, c.sensor)), e(s.label))
            )
    if sweep is not None:
        missing = [s.sensor for s in sweep.sensors if s.minimum_detectable is None]
        if missing:
            items.append(
                "Not reliably detectable within %g sigma: %s."
                % (sweep.sizes[-1], e(", ".join(ctx.label(m) for m in missing)))
            )
    if timeline:
        slow = [r for r in timeline if r.first_persistent[0] is None]
        if slow:
            items.append("Never confirmed by the persistence filter: %s." % e(", ".join(r.scenario.name for r in slow)))
    if not items:
        return ""
    return '<div class="glance"><b>At a glance</b><ul>%s</ul></div>' % "".join("<li>%s</li>" % i for i in items)


def _points_table(points, tag_info):
    """The points with the unit and description the sample store gives them,
    when it describes any of them."""
    tag_info = tag_info or {}
    if not any(p in tag_info for p in points):
        return ""
    none = (None, None, None)
    rows = [[p, tag_info.get(p, none)[0] or "", tag_info.get(p, none)[1] or ""] for p in points]
    return table(["point", "unit", "description"], rows, left=3)


def render(
    tests,
    timeline=None,
    sweep=None,
    generated=None,
    bar=None,
    comparison=None,
    tag_info=None,
    replay=None,
    model=None,
    acceptance=None,
    store_path=None,
):
    """The page as text.  ``tests``: ``[(ModelTest, IsolationSummary or None), ...]``,
    the model under test first; ``timeline``: time-ordered results; ``sweep``: a ``Sweep``;
    ``bar``: a progress bar advanced by each chart drawn; ``comparison``: the PCA
    baseline's rows and the overlap check (``evaluation.comparison.Comparison``);
    ``tag_info``: ``{tag: TagInfo}``, the units and descriptions of the points;
    ``replay``: an ``evaluation.replay.Replay``, the page's only section when
    ``tests`` is empty;
    ``model``: the ``ModelRecord`` under test; ``acceptance``: the
    ``plant.Acceptance`` criteria of the verdict (default FDR 0.9 at FAR 1 %);
    ``store_path``: the model store the record came from."""
    draw = _Drawing(bar)
    generated = generated or datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    if not tests:
        if replay is None:
            raise ValueError("a report needs a model test or a replay")
        return _replay_page(replay, draw, generated)
    test = tests[0][0]
    request = test.request
    ctx = _Context(tag_info, request, model, sweep, test.points, acceptance)
    title = "Model test of model %s (%s)" % (request.model_id, request.version if request.has_version else "")
    against = (
        baseline.html_section(comparison, request, ctx.tag_info, ctx.interval_ms) if comparison is not None else ""
    )
    sections, entries = number_sections(
        [
            _model_section(model, request, store_path, test.points, ctx),
            _result_section(tests, draw, ctx),
            against,
            _isolation_section(tests, draw, ctx),
            _timeline_section(timeline, draw, ctx),
            _sweep_section(sweep, draw, ctx),
            _cleaning_section(test),
            _training_data_section(model),
            _replay_section(replay, draw, None),
        ]
    )
    head = _page_start(title) + [
        '<p class="meta">test start %s &middot; %s of %s samples kept by cleaning &middot; '
        "points: %s &middot; written %s</p>"
        % (
            e(test.outcome.time),
            e(test.outcome.after),
            e(test.outcome.before),
            e(", ".join(test.points)),
            e(generated),
        ),
        _contents(entries),
        _verdict(test, comparison, ctx),
        baseline.overlap_html(comparison),
        _glance(tests, timeline, sweep, ctx),
    ]
    parts = head + sections + ["</main></body></html>"]
    return "\n".join(p for p in parts if p) + "\n"


def write(
    path,
    tests,
    timeline=None,
    sweep=None,
    progress=False,
    stream=None,
    comparison=None,
    tag_info=None,
    replay=None,
    model=None,
    acceptance=None,
    store_path=None,
):
    """Write the page (UTF-8) to ``path``; with ``progress`` a progress bar counts the charts."""
    bar = progress_mod.bar(chart_count(tests, timeline, sweep, replay), "report", "chart", stream, progress)
    try:
        text = render(
            tests,
            timeline,
            sweep,
            bar=bar,
            comparison=comparison,
            tag_info=tag_info,
            replay=replay,
            model=model,
            acceptance=acceptance,
            store_path=store_path,
        )
    finally:
        if bar is not None:
            bar.close()
    with io.open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path
