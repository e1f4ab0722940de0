"""The AANN beside its PCA baseline, as text: reads a ``ModelTest``."""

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
