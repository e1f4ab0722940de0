"""The cleaned test data of a request, read through ``quillfern_evaluate.main``.

The sweep and the time-ordered scenarios work on the very samples a model
test sees: ``main`` builds the cleaning query from the request, calls the
service and hands the sample and time matrices to ``aann``.  Reading them
there (one assessment entry, answered without running a scenario) keeps one
query builder, the module's own.

Also here: two scales of each sensor in that data, its spread (a robust
standard deviation) and its noise (from second differences).
"""

import collections
import copy
import typing
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from quillfern_deploy import settings, timestamps
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation import preflight, runner
from quillfern_deploy.evaluation.records import CLEAN_SETTINGS_KEY, ModelTestRequest
from quillfern_deploy.models import provenance
from quillfern_deploy.models import store as model_store

# 1.4826 * MAD estimates the standard deviation of normal data; a second
# difference x[t+1] - 2 x[t] + x[t-1] of white noise has variance 6 sigma^2
# and removes any locally linear process movement.
_MAD_TO_STD = 1.4826
_SECOND_DIFFERENCE_VARIANCE = 6.0


class TestData(typing.NamedTuple):
    """Cleaned test samples of a request and the model that judges them.

    ``request`` the ``records.ModelTestRequest``; ``data`` (n, P) in the
    order of ``points``; ``times`` the n time texts; ``model`` the model
    parameter record ("v1" ... "sigma", "mindata", ...) as ``aann`` gets
    it, ``sigma`` its control limit; the remaining fields are the request
    settings ``aann`` is called with.
    """

    request: ModelTestRequest
    points: List[str]
    data: np.ndarray
    times: List[str]
    model: Dict[str, Any]
    lock: Any
    number_sample: int
    expand: bool
    test_type: str
    limit_value: float
    time_matrix: np.ndarray
    cleaning: Any = None
    result: Any = None

    @property
    def sigma(self) -> float:
        return float(self.model["sigma"])

    @property
    def info(self) -> Dict[str, Any]:
        return self.request.record

    @property
    def interval_ms(self) -> Optional[int]:
        return self.request.interval_ms

    def column(self, sensor: str) -> int:
        """Position of ``sensor``; ``UserError`` when the model does not have it."""
        if sensor not in self.points:
            raise UserError(
                "sensor %s is not in model %s (its points: %s)"
                % (sensor, self.request.model_id, ", ".join(self.points))
            )
        return self.points.index(sensor)

    def seconds(self) -> np.ndarray:
        """Time stamps as seconds (wall clock), one per row."""
        return np.array([timestamps.to_seconds(timestamps.parse_time(t)) for t in self.times], dtype=float)

    def aann(
        self,
        module: Any,
        low_f: Sequence[float],
        high_f: Sequence[float],
        number_sample: Optional[int] = None,
        rows: Optional[slice] = None,
    ) -> Any:
        """Run one scenario through ``module.aann`` on these samples, or on
        the stretch ``rows`` (a slice) of them."""
        data, time_matrix = self.data, self.time_matrix
        if rows is not None:
            data, time_matrix = data[rows], time_matrix[rows]
        return module.aann(
            self.model,
            self.lock,
            data,
            self.number_sample if number_sample is None else number_sample,
            1,
            list(low_f),
            list(high_f),
            self.test_type,
            self.limit_value,
            time_matrix,
            False,
            self.expand,
        )


TestData.__test__ = False  # type: ignore[attr-defined]  # not a test class, whatever pytest thinks of the name


def _stub_result(*args, **kwargs):
    # main reads these three rates of a scenario result and nothing else
    return {"far": 0.0, "fdr": 0.0, "Reconstruction_precision": 0.0}


def request_for(model_id: Optional[str], info: Any) -> ModelTestRequest:
    """A copy of the request ``info`` for ``model_id`` (unchanged when None),
    carrying the flatline durations the model's training learned for the
    tags the request sets none for (``with_learned_flatlines``)."""
    record = copy.deepcopy(ModelTestRequest.of(info).record)
    if model_id is not None:
        record["Model_id"] = str(model_id)
        try:
            learned = provenance.learned_flatline_s(model_store.load(str(model_id)).provenance)
        except (LookupError, TypeError, ValueError):  # no such model: the study says so where it looks
            learned = {}
        with_learned_flatlines(record, learned)
    return ModelTestRequest(record)


def with_learned_flatlines(record: Dict[str, Any], learned: Dict[str, float]) -> Dict[str, Any]:
    """``record`` with ``learned`` (``{tag: seconds}``, what training took as
    a tag's flatline duration) put into its own cleaning settings as each
    tag's ``flatline_min_s``, where the record does not set that already: a
    setpoint unchanged over a whole test period is then no frozen sensor,
    unless it stays longer than training saw it stay."""
    if not learned:
        return record
    own = record.get(CLEAN_SETTINGS_KEY)
    merged = collections.OrderedDict(own) if isinstance(own, dict) else collections.OrderedDict()
    for tag, seconds in learned.items():
        fields = merged.get(tag)
        fields = collections.OrderedDict(fields) if isinstance(fields, dict) else collections.OrderedDict()
        if "flatline_min_s" not in fields:
            fields["flatline_min_s"] = seconds
        merged[tag] = fields
    record[CLEAN_SETTINGS_KEY] = merged
    return record


def model_points(info: Any) -> List[str]:
    """The point names of the request's model record (as ``main`` reads it)."""
    request = ModelTestRequest.of(info)
    try:
        record = model_store.load(request.model_id, request.lookup_version)
    except LookupError:
        raise preflight.unknown_model(request.model_id, request.lookup_version) from None
    except (TypeError, ValueError) as exc:
        raise UserError(str(exc).strip("\"'")) from exc
    return record.points


def fetch(module: Any, info: Any) -> TestData:
    """The ``TestData`` of request ``info``, read through ``module.main``.

    Raises ``UserError`` when the request names points the model does not
    have or when ``main`` fails (the failure's last traceback line says why).
    """
    request = ModelTestRequest.of(info)
    points = request.points
    if points is None:
        raise UserError("the request has no Test_Data.points text")
    known = model_points(request)
    missing = [p for p in points if p not in known]
    if missing:
        raise UserError(
            "request point %s is not in model %s (its points: %s)"
            % (", ".join(missing), request.model_id, ", ".join(known))
        )
    record = copy.deepcopy(request.record)
    bounds = ",".join(["1"] + ["0"] * (len(points) - 1))  # main needs one non-zero bound
    record["assess"] = [collections.OrderedDict([("number_fault_variable", 1), ("low_f", bounds), ("high_f", bounds)])]
    test = runner.run_model_test(module, record, progress=False, aann=_stub_result)
    if test.failed:
        line = runner.failure_line(test.result)
        emptied = test.cleaning.emptied() if test.cleaning is not None else None
        if emptied:
            line = emptied
        elif "ConnectionError" in line or "ConnectTimeout" in line:
            line = (
                "no cleaning service answers at %s (start one with the serve command, or "
                "pass --serve)" % settings._CLEAN_IP
            )
        raise UserError("cannot read the test data of model %s: %s" % (request.model_id, line))
    return of_model_test(test)


def check_sensors(info: Any, sensors: Sequence[str]) -> None:
    """``UserError`` unless every one of ``sensors`` is a point of the request and of its model."""
    request = ModelTestRequest.of(info)
    known = model_points(request)
    points = request.points if request.points is not None else known
    for sensor in sensors:
        if sensor not in known or sensor not in points:
            raise UserError(
                "sensor %s is not in model %s (its points: %s)" % (sensor, request.model_id, ", ".join(known))
            )


def of_model_test(test: Any) -> TestData:
    """The ``TestData`` a runner ``ModelTest`` used (from its first scenario call)."""
    if not test.scenarios:
        raise UserError("the model test of model %s ran no scenario, so it shows no test data" % test.request.model_id)
    args = test.scenarios[0].arguments
    time_matrix = np.asarray(args["time_data"])
    data = np.asarray(args["Data_origin"], dtype=float)
    return TestData(
        ModelTestRequest.of(test.request),
        list(test.points),
        data,
        [str(t) for t in time_matrix[:, 0]],
        args["model"],
        args["LockVariable"],
        args["number_sample"],
        args.get("expand", True),
        args["Test_type"],
        args["Limit_value"],
        time_matrix,
        cleaning=test.cleaning,
        result=test.result,
    )


def noise_sigma(data: Any, seconds: Any = None, interval_s: Optional[float] = None) -> np.ndarray:
    """Noise standard deviation of each column of ``data`` (n, P).

    Robust (median absolute) estimate from second differences of
    consecutive samples; with ``seconds`` and ``interval_s`` only triples of
    samples one interval apart count, so cleaning gaps do not look like noise.
    A column whose estimate is 0 -- an analyzer that holds its value between
    updates, or a coarsely quantised one -- is estimated again from its
    updates alone (the samples that differ from the one before), so that its
    noise is that of its updates rather than none.
    """
    x = np.asarray(data, dtype=float)
    if x.ndim != 2 or x.shape[0] < 3:
        raise UserError(
            "need at least three test samples to estimate the noise, got %d" % (x.shape[0] if x.ndim == 2 else 0)
        )
    d2 = x[2:] - 2.0 * x[1:-1] + x[:-2]
    if seconds is not None and interval_s:
        step = np.diff(np.asarray(seconds, dtype=float))
        even = np.isclose(step, interval_s)
        d2 = d2[even[1:] & even[:-1]]
        if d2.shape[0] == 0:
            raise UserError("no three consecutive test samples %g s apart to estimate the noise" % interval_s)
    sigma = _MAD_TO_STD * np.median(np.abs(d2), axis=0) / np.sqrt(_SECOND_DIFFERENCE_VARIANCE)
    for j in np.flatnonzero(sigma == 0):
        column = x[:, j]
        updates = column[np.concatenate([[True], column[1:] != column[:-1]])]
        if updates.shape[0] >= 3:
            u2 = updates[2:] - 2.0 * updates[1:-1] + updates[:-2]
            sigma[j] = _MAD_TO_STD * np.median(np.abs(u2)) / np.sqrt(_SECOND_DIFFERENCE_VARIANCE)
    return sigma


def sensor_noise(test: TestData) -> np.ndarray:
    """``noise_sigma`` of a ``TestData``, one value per point."""
    interval = test.interval_ms
    return noise_sigma(test.data, test.seconds(), interval / 1000.0 if interval else None)


def robust_std(data: Any) -> np.ndarray:
    """Robust standard deviation of each column of ``data`` (n, P): 1.4826 x
    the median absolute deviation from the median.

    The spread a sensor shows over the test period, slow process movement
    included, which the second-difference noise leaves out.  Chosen over the
    interquartile range (/ 1.349) for its breakdown point: up to half the
    rows may be an upset or a stuck stretch before the estimate follows
    them, against a quarter for the quartiles.  0 for a column that holds
    one value in at least half of the rows.
    """
    x = np.asarray(data, dtype=float)
    if x.ndim != 2 or x.shape[0] < 2:
        raise UserError(
            "need at least two test samples to estimate the spread, got %d" % (x.shape[0] if x.ndim == 2 else 0)
        )
    return _MAD_TO_STD * np.median(np.abs(x - np.median(x, axis=0)), axis=0)


# a spread this small beside the level of the values is rounding, not a sensor that moves
_NIL_SPREAD = 1e-9


def nil_spread(test: TestData) -> List[str]:
    """The points of ``test`` whose spread (``robust_std``) or noise (``sensor_noise``) is nil:
    at most ``_NIL_SPREAD`` of the values' level (of 1 for values near 0).  A fault sized in
    multiples of either is then no fault at all."""
    x = np.asarray(test.data, dtype=float)
    level = np.maximum(np.abs(np.median(x, axis=0)), 1.0)
    nil = robust_std(x) <= _NIL_SPREAD * level
    try:
        nil |= sensor_noise(test) <= _NIL_SPREAD * level
    except UserError:  # too few evenly spaced samples to tell the noise: the spread alone says
        pass
    return [p for p, is_nil in zip(test.points, nil) if is_nil]
