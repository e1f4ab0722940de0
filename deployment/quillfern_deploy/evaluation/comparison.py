"""One model test with the PCA baseline scored beside the AANN.

The module calls its ``AANN_SF_SBSRB`` attribute once per scenario with the
faulty samples and the fault magnitudes it drew.  For the duration of the
call of ``main`` the runner wraps that attribute: the wrapper passes the call
on unchanged and then scores the record's PCA baseline on the very same
faulty samples with the same detection code (``models.baseline``), so both
rows of a scenario come from the same rows and the same draws.
"""

import collections
import sqlite3

from quillfern_deploy.evaluation import overlap as overlap_mod
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import store as model_store
from quillfern_deploy.models.record import ModelRecord

# aann, pca: ScenarioRates (pca None for a record without a baseline)
ScenarioPair = collections.namedtuple("ScenarioPair", "aann pca")
# what run/demo and the report show beside the module's own result: one
# ScenarioPair per scenario, both limits, and the Overlap (None without one)
Comparison = collections.namedtuple("Comparison", "scenarios aann_limit pca_limit pca_components overlap")


def lookup_record(info):
    """The ``ModelRecord`` the module will read for ``info``, or None when it cannot be read."""
    request = ModelTestRequest.of(info)
    if not request.names_model:
        return None
    try:
        return model_store.load(request.model_id, request.version)
    except (LookupError, TypeError, ValueError, sqlite3.Error):
        return None


class ScoringRoutine(object):
    """Stands in for the module's ``AANN_SF_SBSRB`` and records both rows.

    The routine's result goes back to the module as it is, and nothing the
    scoring does can fail the model test: a baseline that cannot score the
    batch (say, a record for other points) leaves its row empty and names
    the reason in ``errors``.
    """

    def __init__(self, routine, baseline):
        self.routine = routine
        self.baseline = baseline
        self.scenarios = []
        self.errors = []

    def __call__(self, fault_sample, fault_magnitude, *model):
        results = self.routine(fault_sample, fault_magnitude, *model)
        if not isinstance(results, (tuple, list)):
            return results  # an iterator: reading it here would use it up
        try:
            aann = baseline_mod.rates_of(results)
            pca = None
            if self.baseline is not None:
                pca = baseline_mod.score(self.baseline, fault_sample, fault_magnitude)
        except Exception as exc:  # the model test goes on; the row stays empty
            self.errors.append("%s: %s" % (type(exc).__name__, exc))
            return results
        self.scenarios.append(ScenarioPair(aann, pca))
        return results


def run_with_baseline(module, info, run, record=None):
    """``run(module, request)`` (the runner's call of ``main``) with the baseline
    scored beside it; returns ``(what run returned, Comparison)``.  ``record``
    (a ``ModelRecord`` or the stored mapping) saves the lookup."""
    request = ModelTestRequest.of(info)
    record = lookup_record(request) if record is None else ModelRecord.of(record)
    base = record.baseline if record is not None else None
    found = overlap_mod.check(request, record) if record is not None else None
    original = getattr(module, "AANN_SF_SBSRB", None)
    scoring = None
    if original is not None:
        scoring = ScoringRoutine(original, base)
        module.AANN_SF_SBSRB = scoring
    try:
        outcome = run(module, request)
    finally:
        if original is not None:
            module.AANN_SF_SBSRB = original
    aann_limit = record.sigma if record is not None else None
    return outcome, Comparison(
        scoring.scenarios if scoring else [],
        aann_limit,
        base.sigma if base is not None else None,
        base.components if base is not None else None,
        found,
    )


def as_record(test):
    """A :class:`Comparison` as plain JSON values (``comparison.json``)."""

    def rates(r):
        return None if r is None else collections.OrderedDict(zip(r._fields, r))

    return collections.OrderedDict(
        [
            ("aann_limit", test.aann_limit),
            ("pca_limit", test.pca_limit),
            ("pca_components", test.pca_components),
            (
                "scenarios",
                [collections.OrderedDict([("aann", rates(s.aann)), ("pca", rates(s.pca))]) for s in test.scenarios],
            ),
            (
                "overlap",
                None
                if test.overlap is None
                else collections.OrderedDict(
                    [
                        ("fallback", test.overlap.fallback),
                        ("periods", [list(p) for p in test.overlap.overlaps]),
                        ("warning", test.overlap.text),
                    ]
                ),
            ),
        ]
    )
