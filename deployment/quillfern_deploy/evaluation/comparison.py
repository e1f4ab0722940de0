"""One model test with the PCA baseline scored beside the AANN.

The module calls its ``AANN_SF_SBSRB`` attribute once per scenario with the
faulty samples and the fault magnitudes it drew.  For the duration of the
call of ``main`` the runner wraps that attribute: the wrapper passes the call
on unchanged and then scores the record's PCA baseline on the very same
faulty samples with the same detection code (``models.baseline``), so both
rows of a scenario come from the same rows and the same draws.

Each scenario also gets the limit-free views of ``separation`` for both
models: the ROC area and the detection rate at a matched false-alarm rate,
both judged against the fault-free copies of the same rows (the faulty
samples less the injected magnitudes), which are the rows the module's own
false-alarm rate is counted on.  The matched rate is the record's nominal
one, ``1 - level`` of its control limit (1 % by default).
"""

import collections

import numpy as np

from quillfern_deploy.evaluation import overlap as overlap_mod
from quillfern_deploy.evaluation import separation
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.models import baseline as baseline_mod
from quillfern_deploy.models import bottleneck
from quillfern_deploy.models import limits
from quillfern_deploy.models import network as detection
from quillfern_deploy.models import store as model_store
from quillfern_deploy.models.record import ModelRecord

# aann, pca: ScenarioRates (pca None for a record without a baseline);
# views: {"aann": [separation.View, ...], "pca": [...]} (None: not computed)
ScenarioPair = collections.namedtuple("ScenarioPair", "aann pca views")
ScenarioPair.__new__.__defaults__ = (None,)
# what run/demo and the report show beside the module's own result: one
# ScenarioPair per scenario, both limits, the Overlap (None without one) and
# the false-alarm rate the views are matched at
Comparison = collections.namedtuple(
    "Comparison", "scenarios aann_limit pca_limit pca_components overlap far_target pca_scaling"
)
Comparison.__new__.__defaults__ = (1.0 - limits.DEFAULT_LEVEL, None)


def lookup_record(info):
    """The ``ModelRecord`` the module will read for ``info``, or None when it cannot be read."""
    request = ModelTestRequest.of(info)
    if not request.names_model:
        return None
    try:
        return model_store.load(request.model_id, request.version)
    except (LookupError, TypeError, ValueError) + model_store.Error:
        return None


class ScoringRoutine:
    """Stands in for the module's ``AANN_SF_SBSRB`` and records both rows.

    The routine's result goes back to the module as it is, and nothing the
    scoring does can fail the model test: a baseline that cannot score the
    batch (say, a record for other points) leaves its row empty and names
    the reason in ``errors``.
    """

    def __init__(self, routine, baseline, far_target=1.0 - limits.DEFAULT_LEVEL, record=None):
        self.routine = routine
        self.baseline = baseline
        self.record = record  # the ModelRecord, for the network's T2 (None: SPE only)
        self.far_target = far_target
        self.scenarios = []
        self.errors = []

    def __call__(self, fault_sample, fault_magnitude, *model):
        results = self.routine(fault_sample, fault_magnitude, *model)
        if not isinstance(results, (tuple, list)):
            return results  # an iterator: reading it here would use it up
        try:
            x = np.asarray(fault_sample, dtype=float)
            magnitude = np.asarray(fault_magnitude, dtype=float)
            aann = baseline_mod.rates_of(results)
            pca = base_results = None
            if self.baseline is not None:
                base_results = baseline_mod.detect(self.baseline, x, magnitude)
                pca = baseline_mod.rates_of(base_results)
        except Exception as exc:  # the model test goes on; the row stays empty
            self.errors.append("%s: %s" % (type(exc).__name__, exc))
            return results
        try:
            views = self._views(x, magnitude, results, base_results, model)
        except Exception as exc:  # the rates stand without the views
            self.errors.append("%s: %s" % (type(exc).__name__, exc))
            views = None
        self.scenarios.append(ScenarioPair(aann, pca, views))
        return results

    def _views(self, x, magnitude, results, base_results, model):
        if len(model) < 7:
            return None  # not the module's call: no weights to score the clean rows with
        clean = x - magnitude
        faulted = np.any(magnitude != 0, axis=1)
        v1, v2, w1, w2, sigma, mindata, maxdata = model[:7]
        net = detection.network(v1, v2, w1, w2)
        normal_spe = detection.spe_of(detection.scale(clean, mindata, maxdata), net)
        faulty_spe = np.asarray(results[6], dtype=float).reshape(-1)[faulted]
        views = collections.OrderedDict(
            [("aann", [separation.view("SPE", normal_spe, faulty_spe, sigma, self.far_target)])]
        )
        if self.record is not None and self.record.t2 is not None:
            normal_t2 = bottleneck.statistics(self.record, clean)[1]
            faulty_t2 = bottleneck.statistics(self.record, x)[1][faulted]
            limit = bottleneck.t2_limit_of(self.record)
            views["aann"].append(separation.view("T2", normal_t2, faulty_t2, limit, self.far_target))
        if base_results is not None:
            base_spe = np.asarray(base_results[6], dtype=float).reshape(-1)[faulted]
            normal, normal_t2 = baseline_mod.statistics(self.baseline, clean)
            views["pca"] = [separation.view("SPE", normal, base_spe, self.baseline.sigma, self.far_target)]
            if normal_t2 is not None:
                faulty_t2 = baseline_mod.statistics(self.baseline, x)[1][faulted]
                limit = baseline_mod.t2_limit_of(self.baseline)
                views["pca"].append(separation.view("T2", normal_t2, faulty_t2, limit, self.far_target))
        return views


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
        scoring = ScoringRoutine(original, base, separation.far_target(record), record)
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
        separation.far_target(record),
        base.scaling if base is not None else None,
    )


def as_record(test):
    """A :class:`Comparison` as plain JSON values (``comparison.json``)."""

    def rates(r):
        return None if r is None else collections.OrderedDict(zip(r._fields, r))

    def views(by_model):
        if by_model is None:
            return None
        return collections.OrderedDict((m, [separation.as_record(v) for v in vs]) for m, vs in by_model.items())

    return collections.OrderedDict(
        [
            ("aann_limit", test.aann_limit),
            ("pca_limit", test.pca_limit),
            ("pca_components", test.pca_components),
            ("pca_scaling", test.pca_scaling),
            ("far_target", test.far_target),
            (
                "scenarios",
                [
                    collections.OrderedDict([("aann", rates(s.aann)), ("pca", rates(s.pca)), ("views", views(s.views))])
                    for s in test.scenarios
                ],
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
