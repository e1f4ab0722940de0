"""The AANN beside its PCA baseline, as text and chart: reads a ``comparison.Comparison``."""

import typing
from quillfern_deploy.evaluation import separation
from quillfern_deploy.report import markup, plant
from quillfern_deploy.report.tables import scenario_labels, text_table


def _limit(value):
    return "-" if value is None else "%.5f" % value


def comparison_rows(test: typing.Any, info: typing.Any) -> typing.List[typing.Tuple[int, str, str, typing.Any]]:
    """``[(scenario, point, model, rates), ...]``: the AANN row, then the PCA
    row, of every scenario with a baseline row."""
    labels = scenario_labels(info, len(test.scenarios))
    out = []
    for n, (pair, label) in enumerate(zip(test.scenarios, labels), 1):
        if pair.pca is not None:
            out.append((n, label, "AANN", pair.aann))
            out.append((n, label, "PCA", pair.pca))
    return out


_SCALING = {"autoscale": "autoscaled, ", "minmax": "min-max scaled, "}


def _heading(test):
    return "AANN beside its PCA baseline (%s%s component%s): same rows, same faults, same SPE statistic" % (
        _SCALING.get(test.pca_scaling, ""),
        test.pca_components,
        "" if test.pca_components == 1 else "s",
    )


def _limits(test):
    return "control limit: AANN %s   PCA %s" % (_limit(test.aann_limit), _limit(test.pca_limit))


def _note(test):
    worse = [str(n) for n in separation.no_better_scenarios(test)]
    if not worse:
        return ""
    return "note: the AANN does no better than the linear PCA baseline in scenario%s %s" % (
        "s" if len(worse) > 1 else "",
        ", ".join(worse),
    )


def _num(value):
    return "-" if value is None else "%.3f" % value


def separation_rows(test: typing.Any, info: typing.Any) -> typing.List[typing.Tuple[int, str, str, typing.Any]]:
    """``[(scenario, point, model, View), ...]``: every view of the AANN, then
    of the PCA baseline, of every scenario with a baseline row."""
    labels = scenario_labels(info, len(test.scenarios))
    out = []
    for n, (pair, label) in enumerate(zip(test.scenarios, labels), 1):
        if pair.pca is None or not pair.views:
            continue
        for model, views in pair.views.items():
            for v in views:
                out.append((n, label, model.upper(), v))
    return out


_SEPARATION_HEADER = ("scenario", "faulted point", "model", "statistic", "FDR matched", "FAR matched", "ROC area")


def _separation_cells(n, label, model, v, first):
    return (
        str(n) if first else "",
        label if first else "",
        model,
        v.statistic,
        _num(v.matched_fdr),
        _num(v.matched_far),
        _num(v.auc),
    )


def _separation_heading(test):
    return (
        "limit-free: FDR at a matched false-alarm rate of %s on the fault-free copies of each scenario's rows, "
        "and the ROC area" % separation.percent(test.far_target)
    )


def _separation_body(test, info):
    rows = separation_rows(test, info)
    body, last = [], None
    for n, label, model, v in rows:
        body.append(_separation_cells(n, label, model, v, n != last))
        last = n
    return rows, body


def format_comparison(test: typing.Any, info: typing.Any) -> str:
    """Both rows per scenario, the two limits, and a plain note where the AANN
    is no better than the linear model.  Empty text without a baseline."""
    table = comparison_rows(test, info)
    if not table:
        return ""
    header = ("scenario", "faulted point", "model", "FDR", "FAR", "precision")
    body = [
        (
            str(n) if model == "AANN" else "",
            label if model == "AANN" else "",
            model,
            "%.3f" % r.fdr,
            "%.3f" % r.far,
            "%.3f" % r.precision,
        )
        for n, label, model, r in table
    ]
    lines = [_heading(test), _limits(test), ""] + [text_table(header, body, "<<<>>>")]
    if _note(test):
        lines.extend(["", _note(test)])
    _, views = _separation_body(test, info)
    if views:
        lines.extend(["", _separation_heading(test)] + [text_table(_SEPARATION_HEADER, views, "<<<<>>>")])
        verdict = separation.matched_verdict(test)
        if verdict:
            lines.extend([""] + verdict)
    return "\n".join(lines)


def html_view(
    test: typing.Any,
    info: typing.Any,
    tag_info: typing.Optional[typing.Mapping[str, typing.Any]] = None,
    interval_ms: typing.Optional[float] = None,
) -> typing.Optional[typing.Dict[str, typing.Any]]:
    """The HTML report's view of both rows per scenario (None without a
    baseline); ``tag_info`` (``{tag: TagInfo}``) describes the faulted points,
    and with the test data's ``interval_ms`` the FAR is also counted a day."""
    table = comparison_rows(test, info)
    if not table:
        return None
    rows = [
        [
            n,
            plant.labels(label, tag_info),
            model,
            "%.3f" % r.fdr,
            "%.3f" % r.far,
            plant.per_day_text(r.far, interval_ms),
            "%.3f" % r.precision,
        ]
        for n, label, model, r in table
    ]
    views, cells = _separation_body(test, info)
    cells = [list(c) for c in cells]
    for c, (_, label, _, _) in zip(cells, views):
        c[1] = plant.labels(label, tag_info) if c[1] else c[1]
    png = comparison_png(test, info)
    return {
        "heading": _heading(test),
        "limits": _limits(test),
        "rows": markup.cells(rows),
        "row_classes": ["baseline" if r[2] == "PCA" else None for r in table],
        "note": _note(test) or None,
        "separation_heading": _separation_heading(test) if views else None,
        "separation_header": _SEPARATION_HEADER,
        "separation_rows": markup.cells(cells),
        "separation_classes": ["baseline" if v[2] == "PCA" else None for v in views],
        "verdict": separation.matched_verdict(test) if views else [],
        "chart": None if png is None else markup.data_uri(png),
    }


def write_comparison_chart(test: typing.Any, info: typing.Any, path: str) -> bool:
    """:func:`comparison_png` written to ``path``; False (nothing written) without a baseline."""
    png = comparison_png(test, info)
    if png is None:
        return False
    with open(path, "wb") as handle:
        handle.write(png)
    return True


def comparison_png(test: typing.Any, info: typing.Any) -> typing.Optional[bytes]:
    """FDR and FAR of the AANN beside the PCA baseline per scenario, as PNG
    bytes (None without a baseline)."""
    import io

    pairs = [(n, pair) for n, pair in enumerate(test.scenarios, 1) if pair.pca is not None]
    if not pairs:
        return None
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    labels = scenario_labels(info, len(test.scenarios))
    names = ["%d\n%s" % (n, labels[n - 1]) for n, _ in pairs]
    fig, axes = plt.subplots(1, 2, figsize=(max(7.0, 1.6 * len(pairs) + 3), 4.2))
    width = 0.38
    for ax, field, title in ((axes[0], "fdr", "fault detection rate"), (axes[1], "far", "false-alarm rate")):
        for k, (model, colour) in enumerate((("aann", "#2b6cb0"), ("pca", "#a0aec0"))):
            xs = [i + (k - 0.5) * width for i in range(len(pairs))]
            values = [getattr(getattr(pair, model), field) for _, pair in pairs]
            bars = ax.bar(xs, values, width, label=model.upper(), color=colour)
            for bar, value in zip(bars, values):
                ax.annotate(
                    "%.3f" % value,
                    (bar.get_x() + bar.get_width() / 2, value),
                    ha="center",
                    va="bottom",
                    fontsize=6,
                    xytext=(0, 1),
                    textcoords="offset points",
                )
        ax.set_xticks(range(len(pairs)))
        ax.set_xticklabels(names, fontsize=7, rotation=25, ha="right")
        ax.set_title(title, fontsize=10)
        ax.grid(axis="y", alpha=0.3)
    axes[0].set_ylim(0, 1.2)
    axes[1].set_ylim(0, 1.2 * max(max(p.aann.far, p.pca.far) for _, p in pairs) + 1e-3)
    for ax in axes:
        ax.legend(loc="upper center", fontsize=9, ncol=2, frameon=False)
    fig.suptitle(
        "AANN (limit %s) beside PCA with %s components (limit %s)"
        % (_limit(test.aann_limit), test.pca_components, _limit(test.pca_limit)),
        fontsize=10,
    )
    fig.tight_layout()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=110)
    plt.close(fig)
    return buffer.getvalue()
