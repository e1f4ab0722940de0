"""The store's models with how they were made (``python -m quillfern_deploy models``).

``entries`` and ``format_entries`` give the text listing; ``as_json`` one
plain mapping per model for programs (``models --json``), with null for
whatever an older record does not hold.  Both show the SPE and T² limits
of the network and of its PCA baseline, and the baseline's scaling and
components.
"""

import collections
from typing import Any, Dict, List, Optional, Sequence

from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import bottleneck
from quillfern_deploy.models import store as model_store

# baseline: the record's baseline.PcaBaseline (None without one, or a damaged
# one); baseline_limit its SPE limit, t2_limit the network's T² limit
Entry = collections.namedtuple(
    "Entry", "model_id version saved_at layers limit provenance points interval_ms baseline_limit t2_limit baseline"
)

# a listing names this many points of a model at most, then says how many there are
SHOWN_POINTS = 8


def _records(path):
    """``(model_id, version, saved_at, ModelRecord or None)`` per stored model;
    None for a record that does not decode."""
    for model_id, version, saved_at in model_store.list_models(path):
        try:
            record = model_store.load(model_id, version, path=path)
        except (LookupError, ValueError):
            record = None
        yield model_id, version, saved_at, record


def entries(path: Optional[str] = None) -> List[Entry]:
    """One :class:`Entry` per stored (model, version); records that do not
    decode are listed with what is known of them."""
    out = []
    for model_id, version, saved_at, record in _records(path):
        if record is None:
            out.append(Entry(model_id, version, saved_at, None, None, None, None, None, None, None, None))
            continue
        prov = record.provenance or {}
        out.append(
            Entry(
                model_id,
                version,
                saved_at,
                record.layers,
                record.limit,
                record.provenance,
                record.points,
                _whole(prov.get("interval_ms")),
                _baseline_limit(record),
                bottleneck.t2_limit_of(record),
                _baseline(record),
            )
        )
    return out


def _whole(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _number(value):
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def _baseline(record):
    try:
        return record.baseline
    except (KeyError, TypeError, ValueError):  # a damaged entry has nothing to show
        return None


def _baseline_limit(record):
    base = _baseline(record)
    return None if base is None else base.sigma


def _described(model_id, version, saved_at, record):
    known = record is not None
    prov = (record.provenance if known else None) or {}
    conv = (record.convergence if known else None) or {}
    limit = (record.limit if known else None) or {}
    base = _baseline(record) if known else None
    share = baseline_mod.explained_share(base) if base is not None else None
    return collections.OrderedDict(
        [
            ("model_id", model_id),
            ("version", version),
            ("saved_at", saved_at),
            ("points", record.points if known else None),
            ("interval_ms", _whole(prov.get("interval_ms"))),
            # the convergence report came before the provenance: either tells the split
            ("rows_fit", _whole(conv.get("fit_rows", prov.get("fit_rows")))),
            ("rows_held_out", _whole(conv.get("holdout_rows", prov.get("holdout_rows")))),
            # the data term of the loss on the fitted and on the held-out rows: far apart, no generalisation
            ("loss_fit", _number(conv.get("fit_loss"))),
            ("loss_held_out", _number(conv.get("validation_loss"))),
            ("holdout_blocks", _whole(conv.get("holdout_blocks")) if conv else None),
            ("layers", record.layers if known else None),
            ("limit", record.sigma if known else None),
            ("limit_method", limit.get("method")),
            ("limit_level", limit.get("level")),
            ("t2_limit", bottleneck.t2_limit_of(record) if known else None),
            ("baseline_limit", None if base is None else base.sigma),
            ("baseline_t2_limit", None if base is None else baseline_mod.t2_limit_of(base)),
            ("baseline_scaling", None if base is None else base.scaling),
            ("baseline_components", None if base is None else int(base.components)),
            ("baseline_explained", share),
            ("train_periods", [list(p) for p in record.train_periods] if known and record.train_periods else None),
            ("trained_at", prov.get("trained_at")),
            ("readable", known),
        ]
    )


def as_json(path: Optional[str] = None) -> List[Dict[str, Any]]:
    """One mapping of plain values per stored (model, version), for ``models --json``."""
    return [_described(*entry) for entry in _records(path)]


def _layers(entry):
    return "-".join(str(w) for w in entry.layers) if entry.layers else "(one layer, no provenance)"


def _interval(ms):
    if ms % 60000 == 0:
        return "%d min" % (ms // 60000)
    return "%g s" % (ms / 1000.0)


def format_entries(items: Sequence[Entry]) -> str:
    """Text listing; "-" where a record predates the provenance."""
    if not items:
        return "no models in the store"
    lines = []
    for e in items:
        lines.append("%s %s  saved %s  network %s" % (e.model_id, e.version, e.saved_at, _layers(e)))
        if e.points is not None:
            shown = ", ".join(e.points[:SHOWN_POINTS])
            more = ", ... (%d in all)" % len(e.points) if len(e.points) > SHOWN_POINTS else ""
            every = "; sampled every %s" % _interval(e.interval_ms) if e.interval_ms else ""
            lines.append("  points (%d): %s%s%s" % (len(e.points), shown, more, every))
        if e.limit:
            lines.append(
                "  limit %.5f (%s at %g, %d held-out rows, band %.5f .. %.5f)%s"
                % (
                    e.limit["value"],
                    e.limit["method"],
                    e.limit["level"],
                    e.limit["rows"],
                    e.limit["band"][0],
                    e.limit["band"][1],
                    "; T2 limit %.5f" % e.t2_limit if e.t2_limit is not None else "",
                )
            )
        if e.baseline is not None:
            lines.append("  " + baseline_mod.describe(e.baseline))
        p = e.provenance
        if not p:
            lines.append("  provenance: -")
            continue
        periods = "; ".join("%s .. %s" % tuple(period) for period in p["periods"])
        condition = p.get("condition")
        lines.append(
            "  trained %s on %s; condition %s"
            % (p["trained_at"], periods, condition if condition else ("none" if "condition" in p else "-"))
        )
        lines.append(
            "  rows %d (%d fitted, %d held out), seed %s, %d iterations%s, final loss %.3g, "
            "held-out loss %.3g"
            % (
                p["rows"],
                p["fit_rows"],
                p["holdout_rows"],
                p["seed"],
                p["iterations"],
                "" if p["converged"] else " (not converged)",
                p["final_loss"],
                p["validation_loss"],
            )
        )
        lines.append("  libraries %s" % ", ".join("%s %s" % kv for kv in p["libraries"].items()))
        lines.append("  training data sha256 %s" % p["data_sha256"])
    return "\n".join(lines)
