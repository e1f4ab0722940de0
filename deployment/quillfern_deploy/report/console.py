"""The text a command prints for its result: tables and summaries of what the tasks computed."""

from typing import Any, List

from quillfern_deploy.report import tables
from quillfern_deploy.report.baseline import format_comparison
from quillfern_deploy.report.tables import format_table


def _wrote(written: List[str]) -> str:
    return "; wrote %s" % ", ".join(written) if written else ""


def evaluation(result: Any) -> str:
    """The model test's tables and closing summary, as ``run`` prints them."""
    test, request = result.test, result.test.request
    parts = []
    if result.against.overlap is not None:
        parts.append("WARNING: %s\n" % result.against.overlap.text)
    parts.append(format_table(test.outcome, request))
    baseline_text = format_comparison(result.against, request)
    if baseline_text:
        parts += ["", baseline_text]
    parts += ["", tables.format_isolation(result.isolation)]
    if result.timeline is not None:
        parts += ["", tables.format_timeline(result.timeline)]
    if result.sweep is not None:
        parts += ["", tables.format_sweep(result.sweep)]
    parts += ["", evaluation_summary(result)]
    return "\n".join(parts)


def evaluation_summary(result: Any) -> str:
    test, summary = result.test, result.isolation
    per = summary.per_sensor()
    lines = [
        "summary: %d scenarios of model %s in %.1f s" % (len(test.scenarios), test.request.model_id, result.seconds)
    ]
    if per:
        worst = min(per, key=lambda p: per[p] if per[p] is not None else 2.0)
        lines.append(
            "  weakest isolation: %s (%s of its alarms blamed on it)"
            % (worst, "-" if per[worst] is None else "%.0f %%" % (100 * per[worst]))
        )
    if result.timeline:
        detected = sum(1 for r in result.timeline if r.first_persistent[0] is not None)
        lines.append(
            "  time-ordered faults confirmed by the persistence filter: %d of %d" % (detected, len(result.timeline))
        )
    sweep = result.sweep
    if sweep is not None:
        mdf = [
            "%s %s" % (tables.short(s.sensor), "-" if s.minimum_detectable is None else "%g" % s.minimum_detectable)
            for s in sweep.sensors
        ]
        lines.append("  minimum detectable bias (robust standard deviations): %s" % ", ".join(mdf))
        if sweep.beside is not None:
            pca = [
                "%s %s"
                % (tables.short(s.sensor), "-" if s.pca_minimum_detectable is None else "%g" % s.pca_minimum_detectable)
                for s in sweep.sensors
            ]
            lines.append("  the same by the PCA baseline: %s" % ", ".join(pca))
    if result.written:
        lines.append("  wrote %s" % ", ".join(result.written))
    return "\n".join(lines)


def sweep(study: Any) -> str:
    result = study.result
    return "%s\n\nsummary: %d runs in %.1f s%s" % (
        tables.format_sweep(result),
        result.runs,
        result.seconds,
        _wrote(study.written),
    )


def scenarios(study: Any) -> str:
    results = study.result
    return "%s\n\nsummary: %d scenarios in %.1f s, %d confirmed by the %d-of-%d filter%s" % (
        tables.format_timeline(results),
        len(results),
        study.seconds,
        sum(1 for r in results if r.first_persistent[0] is not None),
        results[0].persistence[0],
        results[0].persistence[1],
        _wrote(study.written),
    )


def replay(study: Any) -> str:
    result = study.result
    return "%s\n\nsummary: %d file%s, %d rows scored in %.1f s%s" % (
        tables.format_replay(result),
        len(result.files),
        "" if len(result.files) == 1 else "s",
        sum(f.rows_used for f in result.files),
        result.seconds,
        _wrote(study.written),
    )
