"""Readable table and rate chart of a model test result.

The test result (what ``quillfern_evaluate.main`` returns on success) holds
per scenario the amplitude and the rates under "amplitude",
"fdr_variable" (the detection rate), "far_variable" (the false-alarm rate)
and "Reconstruction_precision".  The request tells which point each
scenario faults: the first non-zero upper bound of its "high_f".
"""

import json


def scenario_labels(info, count):
    """Per scenario, the tag carrying its fault (``"?"`` when it cannot be told)."""
    try:
        points = info["Test_Data"]["points"].split(",")
        entries = list(info["assess"])
    except (KeyError, TypeError, AttributeError):
        return ["?"] * count
    labels = []
    for i in range(count):
        label = "?"
        try:
            bounds = [float(b) for b in entries[i]["high_f"].split(",")]
            faulted = [j for j, b in enumerate(bounds) if b != 0]
            if faulted:
                label = ", ".join(points[j] for j in faulted if j < len(points)) or "?"
        except (IndexError, KeyError, ValueError, AttributeError, TypeError):
            pass
        labels.append(label)
    return labels


def _rate(value):
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return "%.3f" % value
    return str(value)


def rows(result, info):
    """``[(scenario, point, amplitude, fdr, far, precision), ...]``."""
    amplitude = result.get("amplitude", [])
    count = len(amplitude)
    labels = scenario_labels(info, count)
    out = []
    for i in range(count):
        out.append((i + 1, labels[i], amplitude[i], result["fdr_variable"][i],
                    result["far_variable"][i], result["Reconstruction_precision"][i]))
    return out


def format_table(result, info):
    """The result as a plain-text table with a short header."""
    header = ("scenario", "faulted point", "amplitude", "FDR", "FAR", "precision")
    body = [(str(n), point, "%.2f" % amp if isinstance(amp, (int, float)) else str(amp),
             _rate(fdr), _rate(far), _rate(prec))
            for n, point, amp, fdr, far, prec in rows(result, info)]
    widths = [max([len(h)] + [len(r[k]) for r in body]) for k, h in enumerate(header)]
    align = ["<", "<", ">", ">", ">", ">"]

    def line(cells):
        return "  ".join(("{:%s%d}" % (a, w)).format(c) for c, a, w in zip(cells, align, widths))

    lines = [
        "test start: %s   samples before cleaning: %s   after cleaning: %s"
        % (result.get("time"), result.get("BeforeCleanSamNum"), result.get("AfterCleanSamNum")),
        "",
        line(header),
        line(["-" * w for w in widths]),
    ]
    lines.extend(line(r) for r in body)
    return "\n".join(lines)


def write_json(result, path):
    with open(path, "w") as handle:
        json.dump(result, handle, indent=2)
        handle.write("\n")


def write_chart(result, info, path, title="AANN model test"):
    """Grouped bars of FDR, FAR and precision per scenario, written as PNG."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    table = rows(result, info)
    names = ["%d: %s\n%.2f" % (n, point.split("_")[-1], amp) if isinstance(amp, (int, float))
             else "%d: %s" % (n, point) for n, point, amp, _, _, _ in table]
    series = (("FDR", 3, "#2b6cb0"), ("FAR", 4, "#c53030"), ("precision", 5, "#2f855a"))
    width = 0.27
    fig, ax = plt.subplots(figsize=(max(6.0, 1.4 * len(table) + 2), 4.5))
    for k, (label, col, colour) in enumerate(series):
        xs = [i + (k - 1) * width for i in range(len(table))]
        values = [float(r[col]) for r in table]
        bars = ax.bar(xs, values, width, label=label, color=colour)
        for bar, value in zip(bars, values):
            ax.annotate("%.2f" % value, (bar.get_x() + bar.get_width() / 2, value),
                        ha="center", va="bottom", fontsize=7, xytext=(0, 1),
                        textcoords="offset points")
    ax.set_xticks(range(len(table)))
    ax.set_xticklabels(names, fontsize=8)
    ax.set_ylim(0, 1.25)
    ax.set_ylabel("rate")
    ax.set_xlabel("scenario: faulted point, amplitude")
    ax.set_title("%s (start %s, %s of %s samples kept)" % (
        title, result.get("time"), result.get("AfterCleanSamNum"), result.get("BeforeCleanSamNum")),
        fontsize=10)
    ax.legend(loc="upper center", fontsize=8, ncol=3, frameon=False)
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
