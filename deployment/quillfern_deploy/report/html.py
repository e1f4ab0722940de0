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

from quillfern_deploy.models import diagnosis, limits
from quillfern_deploy.report import baseline, charts, tables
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
tr.baseline td{background:#fffaf0}
.bad{color:#c53030;font-weight:bold}
.ok{color:#2f855a}
.glance{background:#ebf8ff;border-left:4px solid #2b6cb0;padding:6px 14px;margin:10px 0}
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


def _result_section(tests, draw):
    header = [
        "model",
        "scenario",
        "faulted point",
        "amplitude",
        "FDR",
        "FAR",
        "precision",
        "alarms",
        "explained",
        "isolated right",
        "most blamed other",
        "healthy sensor rewritten",
    ]
    rows, kinds = [], []
    for t, (test, summary) in enumerate(tests):
        iso = {r[0]: r for r in tables.isolation_rows(summary)} if summary else {}
        for n, point, amp, fdr, far, prec in tables.rows(test.outcome, test.request):
            extra = iso.get(n)
            damage = extra[6] if extra else None
            rows.append(
                [
                    test.label,
                    n,
                    point,
                    "%.2f" % amp if isinstance(amp, (int, float)) else amp,
                    _rate(fdr, bad=lambda v: v < 0.9),
                    _rate(far, bad=lambda v: v > 0.05),
                    _rate(prec),
                    extra[2] if extra else "-",
                    _pct(extra[3]) if extra else "-",
                    (_pct(extra[4]), "bad" if extra[4] is not None and extra[4] < 0.9 else None) if extra else "-",
                    extra[5] if extra else "-",
                    tables.damage_text(damage),
                ]
            )
            kinds.append("baseline" if t else None)
    body = [
        "<h2>1. Result of the model test</h2>",
        '<p class="note">One row per fault scenario of the request (random test rows, the fault '
        "on every row). FDR: share of faulted rows that alarm; FAR: share of alarms on the same "
        "rows without the fault; precision: how much of the fault the reconstruction removed. "
        "<i>Isolated right</i>: share of the alarms blamed on the faulted sensor; <i>explained</i>: "
        "share of the alarms whose reconstruction brought the SPE under the limit. Red: FDR below "
        "0.9, FAR above 0.05, isolation below 90 %.</p>",
        table(header, rows, left=3, row_class=lambda k: kinds[k]),
        image(draw.rates(tests[0][0].outcome, tests[0][0].request), "rates per scenario"),
    ]
    return "\n".join(body)


def _isolation_section(tests, draw):
    out = ["<h2>2. Isolation and collateral damage</h2>"]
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
                [[p, (_pct(v), "bad" if v is not None and v < 0.9 else None)] for p, v in per.items()],
            )
        )
        rows = []
        for s in summary.scenarios:
            for c in s.collateral:
                rows.append(
                    [
                        s.scenario,
                        s.label,
                        c.sensor,
                        c.rows,
                        _pct(c.share),
                        "%.3g" % c.mean_change,
                        "%.3g" % c.max_change,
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
                    ["scenario", "faulted", "healthy sensor", "rows", "share of rows", "mean change", "max change"],
                    rows,
                    left=3,
                )
            )
        else:
            out.append("<p>None: every rewritten value belonged to a faulted sensor.</p>")
    return "\n".join(out)


def _flag_unreached(rows):
    return [[(c, "bad") if str(c).startswith(tables.NOT_REACHED) else c for c in row] for row in rows]


def _timeline_section(results, draw):
    if not results:
        return ""
    n, m = results[0].persistence
    out = [
        "<h2>3. Time-ordered faults</h2>",
        '<p class="note">Each fault is put on a contiguous stretch of the test data, in time '
        "order, after a fault-free lead-in. Delay: samples (minutes) from the fault's first "
        "sample to the first alarm, and to the first alarm of the %d-of-%d persistence filter "
        "(at least %d alarms among the last %d samples). FDR/FAR as the detection routine "
        "reports them for the window.</p>" % (n, m, n, m),
        table(tables.timeline_header(results), _flag_unreached(tables.timeline_rows(results)), left=4),
    ]
    for r in results:
        out.append("<h3>%s</h3>" % e(r.scenario.name))
        out.append(image(draw.timeline(r), "SPE and %s during %s" % (r.scenario.sensor, r.scenario.name)))
    return "\n".join(out)


def _sweep_section(sweep, draw):
    if sweep is None:
        return ""
    mean, low, high = sweep.far_interval
    auc_rows = [[s.sensor] + ["%.3f" % a for a in s.auc] for s in sweep.sensors]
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
            table(tables.SWEEP_HEADER, _flag_unreached(tables.sweep_rows(sweep))),
            image(draw.detectability(sweep), "detectability curves"),
            image(draw.roc(sweep), "ROC curves"),
            "<h3>Area under the ROC curve</h3>",
            table(["sensor"] + ["%g sigma" % k for k in sweep.sizes], auc_rows),
            _sweep_baseline(sweep),
        ]
    )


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
    return "\n".join(["<h2>5. Cleaning</h2>", table(["", "samples"], rows), note])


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


def _limit_part(model):
    entry = model.limit if model is not None else None
    if not entry:
        return []
    out = ['<p class="note">%s</p>' % e(_limit_text(entry))]
    thin = limits.record_warning(entry)
    if thin is not None:
        out.append('<p class="bad">%s</p>' % e(thin[0].upper() + thin[1:] + "."))
    return out


def _model_section(model):
    """The model under test as trained: its control limit, its rows and what cleaning did to them."""
    found = diagnosis.of_record(model) if model is not None else None
    limit = _limit_part(model)
    if found is None:
        return "\n".join(["<h2>6. The model's training data</h2>"] + limit) if limit else ""
    rows = found["grid_rows"]
    layers = "-".join(str(w) for w in model.layers) if model.layers else "-"
    out = [
        "<h2>6. The model's training data</h2>",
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
    out[1:1] = limit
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


def _glance(tests, timeline, sweep):
    test, summary = tests[0]
    items = []
    if summary is not None:
        per = summary.per_sensor()
        if per:
            worst = min(per, key=lambda p: per[p] if per[p] is not None else 2.0)
            items.append(
                "Weakest isolation: faults on <b>%s</b>, %s of their alarms blamed on it."
                % (e(worst), e(_pct(per[worst])))
            )
        damage = [(c.rows * c.mean_change, c, s) for s in summary.scenarios for c in s.collateral]
        if damage:
            _, c, s = max(damage, key=lambda d: d[0])
            items.append(
                "Largest collateral rewrite: healthy <b>%s</b> changed in %d rows by "
                "%.3g on average during the %s fault." % (e(c.sensor), c.rows, c.mean_change, e(s.label))
            )
    if sweep is not None:
        missing = [s.sensor for s in sweep.sensors if s.minimum_detectable is None]
        if missing:
            items.append("Not reliably detectable within %g sigma: %s." % (sweep.sizes[-1], e(", ".join(missing))))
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
    tests, timeline=None, sweep=None, generated=None, bar=None, comparison=None, tag_info=None, replay=None, model=None
):
    """The page as text.  ``tests``: ``[(ModelTest, IsolationSummary or None), ...]``,
    the model under test first; ``timeline``: time-ordered results; ``sweep``: a ``Sweep``;
    ``bar``: a progress bar advanced by each chart drawn; ``comparison``: the PCA
    baseline's rows and the overlap check (``evaluation.comparison.Comparison``);
    ``tag_info``: ``{tag: TagInfo}``, the units and descriptions of the points;
    ``replay``: an ``evaluation.replay.Replay``, the page's only section when
    ``tests`` is empty;
    ``model``: the ``ModelRecord`` under test (its training data's cleaning)."""
    draw = _Drawing(bar)
    generated = generated or datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    if not tests:
        if replay is None:
            raise ValueError("a report needs a model test or a replay")
        return _replay_page(replay, draw, generated)
    test = tests[0][0]
    request = test.request
    title = "Model test of model %s (%s)" % (request.model_id, request.version if request.has_version else "")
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
        _points_table(test.points, tag_info),
        baseline.overlap_html(comparison),
        _glance(tests, timeline, sweep),
    ]
    against = baseline.html_section(comparison, request) if comparison is not None else ""
    parts = head + [
        _result_section(tests, draw),
        against,
        _isolation_section(tests, draw),
        _timeline_section(timeline, draw),
        _sweep_section(sweep, draw),
        _cleaning_section(test),
        _model_section(model),
        _replay_section(replay, draw, 7),
        "</main></body></html>",
    ]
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
):
    """Write the page (UTF-8) to ``path``; with ``progress`` a tqdm bar counts the charts."""
    bar = None
    if progress:
        from tqdm import tqdm

        bar = tqdm(
            total=chart_count(tests, timeline, sweep, replay), desc="report", unit="chart", file=stream, leave=True
        )
    try:
        text = render(
            tests, timeline, sweep, bar=bar, comparison=comparison, tag_info=tag_info, replay=replay, model=model
        )
    finally:
        if bar is not None:
            bar.close()
    with io.open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path
