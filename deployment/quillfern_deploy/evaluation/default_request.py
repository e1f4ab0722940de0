"""The request a study of a model uses when the user names none.

The example request belongs to the demo model: it names the demo's points,
test periods and operating condition.  It stays the default for the demo
model.  Any other model gets a request made from its own record and the
store's samples: its points (each with the dead-zone check and no range
limits), its sampling interval, the operating condition it was trained
under (none for a record that does not keep one), and as test period
the samples of its points recorded after its last training period; without
such samples the request names no test period, so that ``main`` tests on
the model's training periods (its own fallback).  Its fault scenarios are a
bias of six training standard deviations on each point in turn.  Both
carry the flatline duration training learned for each point that rests
(a setpoint, a deadband export) as its cleaning setting, so that a
setpoint unchanged over the whole test period is not taken for frozen.
"""

import collections
from typing import Any, Optional

from quillfern_deploy.cleaning import samples
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import preflight, runner, testdata
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.models import provenance
from quillfern_deploy.models import store as model_store
from quillfern_deploy.models import training_defaults

BIAS_STDS = 6.0


def _load(model_id):
    try:
        return model_store.load(str(model_id))
    except LookupError:
        raise preflight.unknown_model(model_id) from None
    except (TypeError, ValueError) as exc:
        raise UserError(str(exc).strip("\"'")) from exc


def _interval_ms(record, store_path):
    prov = record.provenance or {}
    stored = prov.get("interval_ms")
    if isinstance(stored, int) and stored > 0:
        return stored
    try:
        conn = samples.open_readonly(store_path)
    except samples.SampleStoreUnavailable:
        return training_defaults.DEMO_INTERVAL_MS
    try:
        found = training_defaults.median_interval_ms(conn, record.points)
    except samples.Error:
        found = None
    finally:
        conn.close()
    return found or training_defaults.DEMO_INTERVAL_MS


def is_for(request: Any, record: Any) -> bool:
    """True when ``request`` (a ``ModelTestRequest``) fits ``record``: every point it names is the model's."""
    points = request.points
    return points is not None and all(p in record.points for p in points)


def for_model(model_id: str, store_path: Optional[str]) -> ModelTestRequest:
    """The ``ModelTestRequest`` for a study of ``model_id`` (see the module docstring)."""
    record = _load(model_id)
    example = ModelTestRequest(runner.example_request())
    if is_for(example, record):
        return testdata.request_for(model_id, example)
    points = list(record.points)
    p = len(points)
    stds = (record.model_info or {}).get("Train_X_std") or [1.0] * p
    assess = []
    for i in range(p):
        bounds = ["0"] * p
        bounds[i] = "%.6g" % (BIAS_STDS * float(stds[i] or 1.0))
        assess.append(
            collections.OrderedDict(
                [("number_fault_variable", 1), ("low_f", ",".join(bounds)), ("high_f", ",".join(bounds))]
            )
        )
    test_data = collections.OrderedDict()
    period = training_defaults.test_period_after_training(store_path, points, record.train_periods)
    if period is not None:
        test_data["time"] = "%s,%s" % period
    test_data["points"] = ",".join(points)
    test_data["interval"] = _interval_ms(record, store_path)
    built = collections.OrderedDict(
        [
            ("expand", True),
            ("Test_Data", test_data),
            ("dead", ",".join(["1"] * p)),
            ("limit", ",".join(["0"] * p)),
            ("Model_id", str(model_id)),
            ("Model_alg", "AANN"),
            ("number_sample", 1000),
            ("assess", assess),
            ("condition", (record.provenance or {}).get("condition") or "1==1"),
            ("Test_Type", "FAI"),
            ("Limit_Value", 0.0),
            ("uplow", ";".join(["null,null"] * p)),
            ("number", 0),
            ("version", model_store.TEST_VERSION),
        ]
    )
    testdata.with_learned_flatlines(built, provenance.learned_flatline_s(record.provenance))
    return ModelTestRequest(built)
