"""The AANN beside its PCA baseline, as text and chart: reads a ``comparison.Comparison``."""

from quillfern_deploy.report.tables import scenario_labels

MARGIN = 0.005      # a rate better by less than this is no better


def no_better(aann, pca):
    """True when the AANN beats the baseline on none of FDR, FAR and precision."""
    return not (aann.fdr > pca.fdr + MARGIN or aann.far < pca.far - MARGIN
                or aann.precision > pca.precision + MARGIN)


def _limit(value):
    return "-" if value is None else "%.5f" % value


def format_comparison(test, info):
    """Both rows per scenario, the two limits, and a plain note where the AANN
    is no better than the linear model.  Empty text without a baseline."""
    pairs = [s for s in test.scenarios if s.pca is not None]
    if not pairs:
        return ""
    labels = scenario_labels(info, len(test.scenarios))
    header = ("scenario", "faulted point", "model", "FDR", "FAR", "precision")
    body = []
    for n, (pair, label) in enumerate(zip(test.scenarios, labels), 1):
        if pair.pca is None:
            continue
        for name, rates, first in (("AANN", pair.aann, True), ("PCA", pair.pca, False)):
            body.append((str(n) if first else "", label if first else "", name,
                         "%.3f" % rates.fdr, "%.3f" % rates.far, "%.3f" % rates.precision))
    widths = [max([len(h)] + [len(r[k]) for r in body]) for k, h in enumerate(header)]
    align = ["<", "<", "<", ">", ">", ">"]

    def line(cells):
        return "  ".join(("{:%s%d}" % (a, w)).format(c) for c, a, w in zip(cells, align, widths)).rstrip()

    lines = ["AANN beside its PCA baseline (%s components): same rows, same faults, same SPE statistic"
             % test.pca_components,
             "control limit: AANN %s   PCA %s" % (_limit(test.aann_limit), _limit(test.pca_limit)),
             "", line(header), line(["-" * w for w in widths])]
    lines.extend(line(r) for r in body)
    worse = [str(n) for n, pair in enumerate(test.scenarios, 1)
             if pair.pca is not None and no_better(pair.aann, pair.pca)]
    if worse:
        lines.append("")
        lines.append("note: the AANN does no better than the linear PCA baseline in scenario%s %s"
                     % ("s" if len(worse) > 1 else "", ", ".join(worse)))
    return "\n".join(lines)


def write_comparison_chart(test, info, path):
    """FDR and FAR of the AANN beside the PCA baseline per scenario, as PNG.
    Returns False (and writes nothing) without a baseline."""
    pairs = [(n, pair) for n, pair in enumerate(test.scenarios, 1) if pair.pca is not None]
    if not pairs:
        return False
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
                ax.annotate("%.3f" % value, (bar.get_x() + bar.get_width() / 2, value), ha="center",
                            va="bottom", fontsize=6, xytext=(0, 1), textcoords="offset points")
        ax.set_xticks(range(len(pairs)))
        ax.set_xticklabels(names, fontsize=7, rotation=25, ha="right")
        ax.set_title(title, fontsize=10)
        ax.grid(axis="y", alpha=0.3)
    axes[0].set_ylim(0, 1.2)
    axes[1].set_ylim(0, 1.2 * max(max(p.aann.far, p.pca.far) for _, p in pairs) + 1e-3)
    for ax in axes:
        ax.legend(loc="upper center", fontsize=8, ncol=2, frameon=False)
    fig.suptitle("AANN (limit %s) beside PCA with %s components (limit %s)"
                 % (_limit(test.aann_limit), test.pca_components, _limit(test.pca_limit)), fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True
