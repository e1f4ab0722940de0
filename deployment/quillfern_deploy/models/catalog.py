"""The store's models with how they were made (``python -m quillfern_deploy models``)."""

import collections

from quillfern_deploy.models import store as model_store

Entry = collections.namedtuple("Entry", "model_id version saved_at layers limit provenance")


def entries(path=None):
    """One :class:`Entry` per stored (model, version); records that do not
    decode are listed with what is known of them."""
    out = []
    for model_id, version, saved_at in model_store.list_models(path):
        try:
            record = model_store.load(model_id, version, path=path)
        except (LookupError, ValueError):
            out.append(Entry(model_id, version, saved_at, None, None, None))
            continue
        out.append(Entry(model_id, version, saved_at, record.layers, record.limit, record.provenance))
    return out


def _layers(entry):
    return "-".join(str(w) for w in entry.layers) if entry.layers else "(one layer, no provenance)"


def format_entries(items):
    """Text listing; "-" where a record predates the provenance."""
    if not items:
        return "no models in the store"
    lines = []
    for e in items:
        lines.append("%s %s  saved %s  network %s" % (e.model_id, e.version, e.saved_at, _layers(e)))
        if e.limit:
            lines.append(
                "  limit %.5f (%s at %g, %d held-out rows, band %.5f .. %.5f)"
                % (
                    e.limit["value"],
                    e.limit["method"],
                    e.limit["level"],
                    e.limit["rows"],
                    e.limit["band"][0],
                    e.limit["band"][1],
                )
            )
        p = e.provenance
        if not p:
            lines.append("  provenance: -")
            continue
        periods = "; ".join("%s .. %s" % tuple(period) for period in p["periods"])
        lines.append("  trained %s on %s" % (p["trained_at"], periods))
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
