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


def _number(value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if number == number else None          # NaN: no bar


def write_chart(result, info, path, title="AANN model test"):
    """The table as a picture, written as PNG: one row per scenario, labelled
    with its full faulted tag and fault size; on the left the fault
    detection rate and the reconstruction precision on 0 to 1, on the right
    the false alarm rate on a scale of its own (it is a hundred times
    smaller, and on the shared scale 0.006 and 0.013 would look the same)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    table = rows(result, info)
    count = len(table)
    labels = []
    for n, point, amp, _, _, _ in table:
        size = _number(amp)
        points = point.replace(", ", "\n")          # several faulted tags: one a line
        labels.append("%d  %s\namplitude %s" % (n, points, "%.2f" % size if size is not None else amp))
    fig, (left, right) = plt.subplots(
        1, 2, sharey=True, figsize=(10.5, 1.2 + 0.62 * max(count, 3)),
        gridspec_kw={"width_ratios": [3, 2], "wspace": 0.08})
    ys = list(range(count))
    height = 0.38

    def bars(ax, offset, col, label, colour):
        values = [_number(r[col]) for r in table]
        drawn = ax.barh([y + offset for y in ys], [v or 0.0 for v in values], height,
                        label=label, color=colour)
        for bar, value in zip(drawn, values):
            ax.annotate("n/a" if value is None else "%.3f" % value,
                        (bar.get_width(), bar.get_y() + bar.get_height() / 2),
                        xytext=(3, 0), textcoords="offset points", va="center", fontsize=8)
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
    left.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=2, fontsize=8, frameon=False)

    far = bars(right, 0.0, 4, "false alarm rate (FAR)", "#c53030")
    top = max([v for v in far if v is not None] + [0.0])
    right.set_xlim(0, top * 1.3 if top > 0 else 0.01)
    right.xaxis.set_major_locator(MaxNLocator(nbins=4))
    right.set_xlabel("share of the fault-free samples alarmed (own scale)")
    right.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), fontsize=8, frameon=False)
    for ax in (left, right):
        ax.grid(axis="x", alpha=0.3)
        ax.tick_params(axis="x", labelsize=8)
        ax.set_axisbelow(True)
    fig.suptitle("%s, test start %s: %s of %s samples kept after cleaning" % (
        title, result.get("time"), result.get("AfterCleanSamNum"), result.get("BeforeCleanSamNum")),
        fontsize=10)
    longest = max([len(line) for label in labels for line in label.split("\n")] + [10])
    fig.subplots_adjust(left=min(0.45, (0.45 + 0.075 * longest) / fig.get_figwidth()), right=0.97, top=1 - 0.72 / fig.get_figheight(),
                        bottom=0.55 / fig.get_figheight() + 0.02)
    fig.savefig(path, dpi=110)
    plt.close(fig)
