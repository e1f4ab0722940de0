"""Charts of model test results as PNG bytes (matplotlib, Agg): reads results, computes nothing new."""

import typing
import io

import numpy as np

from quillfern_deploy.report import tables


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _png(fig, dpi=100):
    plt = _pyplot()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=dpi)
    plt.close(fig)
    return buffer.getvalue()


def rates(result: typing.Any, info: typing.Any) -> bytes:
    """Grouped bars of FDR, FAR and precision per scenario."""
    buffer = io.BytesIO()
    tables.write_chart(result, info, buffer)
    return buffer.getvalue()


def confusion(summary: typing.Any) -> bytes:
    """Heat map: per scenario (faulted sensor), the share of its alarms blamed on each sensor."""
    plt = _pyplot()
    rows = summary.confusion()
    counts = np.array([c for _, c in rows], dtype=float).reshape(len(rows), len(summary.columns))
    totals = counts.sum(axis=1, keepdims=True)
    shares = np.divide(counts, totals, out=np.zeros_like(counts), where=totals > 0)
    fig, ax = plt.subplots(figsize=(1.1 * len(summary.columns) + 2.5, 0.55 * len(rows) + 1.8))
    image = ax.imshow(shares, cmap="Blues", vmin=0.0, vmax=1.0, aspect="auto")
    for i in range(counts.shape[0]):
        for j in range(counts.shape[1]):
            ax.text(
                j,
                i,
                "%d" % counts[i, j],
                ha="center",
                va="center",
                fontsize=8,
                color="white" if shares[i, j] > 0.6 else "#1a202c",
            )
    ax.set_xticks(range(len(summary.columns)))
    ax.set_xticklabels([tables.short(c) for c in summary.columns], fontsize=8)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels(
        ["%d: %s" % (s.scenario, tables.short(label)) for s, (label, _) in zip(summary.scenarios, rows)], fontsize=8
    )
    ax.set_xlabel("alarm blamed on")
    ax.set_ylabel("scenario: faulted sensor")
    ax.set_title("Isolation: alarms per blamed sensor (colour: share of the scenario's alarms)", fontsize=9)
    fig.colorbar(image, ax=ax, fraction=0.04, pad=0.02)
    fig.tight_layout()
    return _png(fig)


def timeline(result: typing.Any) -> bytes:
    """SPE against the control limit (fault window shaded) over measured and reconstructed values."""
    plt = _pyplot()
    s = result.scenario
    x = np.arange(len(result.times)) - result.fault_start
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8.5, 5.0), sharex=True, gridspec_kw={"height_ratios": [1.1, 1.0]})
    for ax, label in ((top, "fault window"), (bottom, None)):
        ax.axvspan(-0.5, x[-1] + 0.5, color="#fed7d7", alpha=0.6, lw=0, label=label)
        ax.grid(alpha=0.3)
    spe = np.maximum(result.spe, 1e-6)
    top.semilogy(x, spe, color="#2b6cb0", lw=1.0, label="SPE")
    top.axhline(result.limit, color="#c53030", ls="--", lw=1.0, label="control limit")
    top.plot(
        x[result.filtered],
        spe[result.filtered],
        "v",
        color="#c53030",
        ms=3.5,
        label="%d-of-%d alarm" % tuple(result.persistence),
    )
    top.set_ylabel("SPE (scaled)")
    # above the axes: the SPE fills the fault window, where a legend inside would hide it
    top.legend(loc="lower left", bbox_to_anchor=(0.0, 1.0), fontsize=9, ncol=4, frameon=False)
    samples, minutes = result.first_alarm
    top.set_title(
        "%s: %s on %s, delay %s"
        % (
            s.name,
            s.kind,
            tables.short(s.sensor),
            "none" if samples is None else "%d samples (%.0f min)" % (samples, minutes),
        ),
        fontsize=10,
        pad=22,  # room for the legend between the title and the axes
    )
    bottom.plot(x, result.truth, color="#718096", lw=1.0, label="fault-free")
    bottom.plot(x, result.measured, color="#2b6cb0", lw=1.0, label="measured (faulty)")
    bottom.plot(x, result.reconstructed, color="#2f855a", lw=1.0, ls="-", alpha=0.85, label="reconstructed")
    bottom.set_ylabel(tables.short(s.sensor))
    bottom.set_xlabel("samples from fault start (%s)" % result.times[result.fault_start])
    bottom.legend(loc="best", fontsize=9, ncol=3, framealpha=0.85)
    fig.tight_layout()
    return _png(fig, dpi=90)


def replay(result: typing.Any) -> bytes:
    """SPE over time of the model and of its PCA baseline, each against its
    control limit; faulty rows shaded, the fault start marked."""
    plt = _pyplot()
    scores = result.scores()
    fig, axes = plt.subplots(len(scores), 1, figsize=(8.5, 1.9 + 1.7 * len(scores)), sharex=True, squeeze=False)
    times = result.times.to_pydatetime()
    n, m = result.persistence
    for ax, (name, score) in zip(axes[:, 0], scores):
        ax.fill_between(
            times,
            0,
            1,
            where=result.faulty,
            transform=ax.get_xaxis_transform(),
            color="#fed7d7",
            alpha=0.6,
            lw=0,
            label="faulty rows",
        )
        if result.fault_start is not None:
            ax.axvline(times[result.fault_start], color="#744210", lw=1.2, label="fault start")
        spe = np.maximum(score.spe, 1e-6)
        ax.semilogy(times, spe, color="#2b6cb0", lw=0.9, label="SPE")
        ax.axhline(score.limit, color="#c53030", ls="--", lw=1.0, label="control limit %.3g" % score.limit)
        ax.plot(
            times[score.filtered], spe[score.filtered], "v", color="#c53030", ms=3.0, label="%d-of-%d alarm" % (n, m)
        )
        ax.set_ylabel("%s SPE" % ("AANN" if name == "aann" else "PCA"))
        ax.grid(alpha=0.3)
        # a fault lifts the SPE on the right: the lower right is the emptiest corner
        ax.legend(loc="lower right", fontsize=8, ncol=5, framealpha=0.85)
    first = result.aann.first_alarm
    axes[0, 0].set_title(
        "%s: %d rows used, %d skipped; AANN first alarm %s"
        % (
            result.name,
            result.rows_used,
            result.rows_skipped,
            "-" if result.fault_start is None else "none" if first[0] is None else "after %.0f min" % first[1],
        ),
        fontsize=9,
    )
    fig.autofmt_xdate()
    fig.tight_layout()
    return _png(fig, dpi=90)


def detectability(sweep: typing.Any) -> bytes:
    """FDR against bias size (robust standard deviations) per sensor, minimum detectable faults marked."""
    plt = _pyplot()
    from quillfern_deploy.evaluation.sweep import DETECTABLE

    fig, ax = plt.subplots(figsize=(7.5, 4.2))
    colours = plt.cm.tab10(np.linspace(0, 1, 10))
    for i, sensor in enumerate(sweep.sensors):
        fdr = np.array(sensor.fdr)
        colour = colours[i % 10]
        ax.fill_between(sensor.sizes, fdr.min(axis=1), fdr.max(axis=1), color=colour, alpha=0.15, lw=0)
        ax.plot(
            sensor.sizes,
            sensor.mean_fdr,
            "o-",
            color=colour,
            ms=3.5,
            lw=1.3,
            label="%s (sigma %.3g)" % (tables.short(sensor.sensor), sensor.scale),
        )
        mdf = sensor.minimum_detectable
        if mdf is not None:
            ax.plot([mdf], [sensor.mean_fdr[sensor.sizes.index(mdf)]], "D", color=colour, ms=7, mfc="none", mew=1.6)
    ax.axhline(DETECTABLE, color="#4a5568", ls=":", lw=1.0)
    ax.text(sweep.sizes[0], DETECTABLE + 0.015, "FDR %.1f" % DETECTABLE, fontsize=7, color="#4a5568")
    ax.set_xlabel("bias size (multiples of the sensor's robust standard deviation)")
    ax.set_ylabel("fault detection rate")
    ax.set_ylim(-0.02, 1.05)
    ax.grid(alpha=0.3)
    ax.set_title(
        "Detectability: mean over %d seeds (band: min to max), diamond: minimum detectable fault" % sweep.seeds,
        fontsize=9,
    )
    ax.legend(fontsize=9, loc="lower right", framealpha=0.9)
    fig.tight_layout()
    return _png(fig)


def roc(sweep: typing.Any) -> bytes:
    """ROC curve per sensor and bias size, over the control limit."""
    plt = _pyplot()
    count = len(sweep.sensors)
    cols = min(3, count)
    lines = int(np.ceil(count / float(cols)))
    fig, axes = plt.subplots(lines, cols, figsize=(3.6 * cols, 3.2 * lines), squeeze=False)
    cmap = plt.cm.viridis
    far = sweep.far_interval[0]
    for k, sensor in enumerate(sweep.sensors):
        ax = axes[k // cols][k % cols]
        for i, (size, (fpr, tpr)) in enumerate(zip(sensor.sizes, sensor.roc)):
            colour = cmap(i / max(1.0, len(sensor.sizes) - 1.0))
            ax.plot(
                np.maximum(fpr, 1e-3),
                tpr,
                color=colour,
                lw=1.0,
                label="%g: AUC %.2f" % (size, sensor.auc[i]) if i in (0, len(sensor.sizes) - 1) else None,
            )
        ax.axvline(max(far, 1e-3), color="#c53030", ls="--", lw=0.8)
        ax.set_xscale("log")
        ax.set_xlim(1e-3, 1.0)
        ax.set_ylim(0.0, 1.02)
        ax.set_title(tables.short(sensor.sensor), fontsize=10)
        ax.tick_params(labelsize=8)
        ax.grid(alpha=0.3)
        # the curves climb on the left: the lower right stays clear of them
        ax.legend(fontsize=8, loc="lower right", framealpha=0.9, title="size (sigma)", title_fontsize=8)
        if k % cols == 0:
            ax.set_ylabel("detection rate", fontsize=9)
        if k // cols == lines - 1:
            ax.set_xlabel("false-alarm rate", fontsize=9)
    for k in range(count, lines * cols):
        axes[k // cols][k % cols].axis("off")
    fig.suptitle(
        "ROC over the control limit (dashed: FAR at the model's limit); light to dark: smallest to largest bias",
        fontsize=9,
    )
    fig.tight_layout(rect=(0, 0, 1, 0.94))
    return _png(fig, dpi=90)
