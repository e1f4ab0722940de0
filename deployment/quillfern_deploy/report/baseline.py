"""The AANN beside its PCA baseline, as text and chart: reads a ``comparison.Comparison``."""

from quillfern_deploy.report import markup
from quillfern_deploy.report.tables import scenario_labels

MARGIN = 0.005  # a rate better by less than this is no better


def no_better(aann, pca):
    """True when the AANN beats the baseline on none of FDR, FAR and precision."""
    return not (aann.fdr > pca.fdr + MARGIN or aann.far < pca.far - MARGIN or aann.precision > pca.precision + MARGIN)


def _limit(value):
    return "-" if value is None else "%.5f" % value


def comparison_rows(test, info):
    """``[(scenario, point, model, rates), ...]``: the AANN row, then the PCA
    row, of every scenario with a baseline row."""
    labels = scenario_labels(info, len(test.scenarios))
    out = []
    for n, (pair, label) in enumerate(zip(test.scenarios, labels), 1):
        if pair.pca is not None:
            out.append((n, label, "AANN", pair.aann))
            out.append((n, label, "PCA", pair.pca))
    return out


def no_better_scenarios(test):
    return [n for n, pair in enumerate(test.scenarios, 1) if pair.pca is not None and no_better(pair.aann, pair.pca)]


def _heading(test):
    return (
        "AANN beside its PCA baseline (%s components): same rows, same faults, same SPE statistic" % test.pca_components
    )


def _limits(test):
    return "control limit: AANN %s   PCA %s" % (_limit(test.aann_limit), _limit(test.pca_limit))


def _note(test):
    worse = [str(n) for n in no_better_scenarios(test)]
    if not worse:
        return ""
    return "note: the AANN does no better than the linear PCA baseline in scenario%s %s" % (
        "s" if len(worse) > 1 else "",
        ", ".join(worse),
    )


def format_comparison(test, info):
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
    widths = [max([len(h)] + [len(r[k]) for r in body]) for k, h in enumerate(header)]
    align = ["<", "<", "<", ">", ">", ">"]

    def line(cells):
        return "  ".join(("{:%s%d}" % (a, w)).format(c) for c, a, w in zip(cells, align, widths)).rstrip()

    lines = [_heading(test), _limits(test), "", line(header), line(["-" * w for w in widths])]
    lines.extend(line(r) for r in body)
    if _note(test):
        lines.extend(["", _note(test)])
    return "\n".join(lines)


def html_section(test, info):
    """The HTML report's section of both rows per scenario (empty without a baseline)."""
    table = comparison_rows(test, info)
    if not table:
        return ""
    worse = set(no_better_scenarios(test))
    rows = [[n, label, model, "%.3f" % r.fdr, "%.3f" % r.far, "%.3f" % r.precision] for n, label, model, r in table]
    body = [
        "<h2>AANN beside its PCA baseline</h2>",
        '<p class="note">%s. %s. Both rows of a scenario come from the same faulty rows; '
        "the PCA model has as many components as the network's bottleneck, was fitted on the "
        "same training rows and got its limit from the same held-out rows.</p>"
        % (markup.e(_heading(test)), markup.e(_limits(test))),
        markup.table(
            ["scenario", "faulted point", "model", "FDR", "FAR", "precision"],
            rows,
            left=3,
            row_class=lambda k: "baseline" if table[k][2] == "PCA" else None,
        ),
    ]
    if worse:
        body.append('<p class="bad">%s</p>' % markup.e(_note(test)))
    png = comparison_png(test, info)
    if png is not None:
        body.append(markup.image(png, "FDR and FAR of the AANN beside PCA"))
    return "\n".join(body)


def overlap_html(test):
    """The report's warning line when the test periods overlap the training periods."""
    if test is None or test.overlap is None:
        return ""
    return '<p class="bad">WARNING: %s</p>' % markup.e(test.overlap.text)


def write_comparison_chart(test, info, path):
    """:func:`comparison_png` written to ``path``; False (nothing written) without a baseline."""
    png = comparison_png(test, info)
    if png is None:
        return False
    with open(path, "wb") as handle:
        handle.write(png)
    return True


def comparison_png(test, info):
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
        ax.legend(loc="upper center", fontsize=8, ncol=2, frameon=False)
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
