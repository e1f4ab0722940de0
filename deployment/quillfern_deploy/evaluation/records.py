"""A model-test request and the result of one, as the package reads them.

What ``quillfern_evaluate.main`` receives and returns are mappings, the
module's interface; they go in and come back unchanged.  The package reads
each once, where it enters (a request file, a caller's mapping, ``main``'s
answer), into a ``ModelTestRequest`` or a ``TestResult``, and passes those
on.  A request may be malformed -- ``main`` then says so in its failure
record -- so a field that cannot be read is None here, never an error.
"""

from quillfern_deploy.models import store as model_store

# a request's own per-tag cleaning settings, ``{tag: {field: value}}`` like the
# service's settings file; they go with its cleaning query (``runner``)
CLEAN_SETTINGS_KEY = "Clean_Settings"


def _test_data(record):
    data = record.get("Test_Data")
    return data if isinstance(data, dict) else None


def _points(data):
    try:
        return data["points"].split(",")
    except (KeyError, TypeError, AttributeError):
        return None


def _interval_ms(data):
    try:
        return int(data["interval"])
    except (KeyError, TypeError, ValueError):
        return None


def _test_periods(data):
    """``[(st, et), ...]`` texts of the request's "time", or None without one
    (the module then tests the model's training periods)."""
    if data is None or "time" not in data:
        return None
    pairs = []
    for piece in str(data["time"]).split(";"):
        st, _, et = piece.partition(",")
        pairs.append((st, et))
    return pairs


def _scenario_count(record):
    try:
        return len(record["assess"])
    except (KeyError, TypeError):
        return None


def _faulted(points, record):
    """Per fault scenario, the tags it faults (a bound of its "high_f" that is
    not zero) as one text, "?" where that cannot be told; None when the
    request has no readable points or scenarios."""
    try:
        entries = list(record["assess"])
    except (KeyError, TypeError):
        return None
    if points is None:
        return None
    labels = []
    for entry in entries:
        label = "?"
        try:
            bounds = [float(b) for b in entry["high_f"].split(",")]
            faulted = [j for j, b in enumerate(bounds) if b != 0]
            if faulted:
                label = ", ".join(points[j] for j in faulted if j < len(points)) or "?"
        except (IndexError, KeyError, ValueError, AttributeError, TypeError):
            pass
        labels.append(label)
    return labels


class ModelTestRequest:
    """One model-test request.

    ``record``         the request itself, the mapping ``main`` receives;
    ``id``             its "id" (batch requests have one), else None;
    ``model_id``, ``version``   the model it names (None where it names none);
    ``names_model``    whether it has both "Model_id" and "version", as ``main`` needs;
    ``points``         the test points ("Test_Data" -> "points") in order;
    ``interval_ms``    the sampling interval of the test data;
    ``test_periods``   ``[(st, et), ...]`` of "Test_Data" -> "time"; None
                       without one, ``has_test_data`` False without "Test_Data";
    ``scenario_count`` how many fault scenarios ("assess") it lists.
    """

    __test__ = False  # not a test class, whatever pytest thinks of the name

    __slots__ = (
        "record",
        "id",
        "model_id",
        "version",
        "names_model",
        "has_version",
        "points",
        "interval_ms",
        "has_test_data",
        "test_periods",
        "scenario_count",
        "_faulted",
    )

    def __init__(self, record):
        if not isinstance(record, dict):
            raise ValueError("a request record is a mapping (a JSON object), got %s" % type(record).__name__)
        data = _test_data(record)
        self.record = record
        self.id = record.get("id")
        self.model_id = record.get("Model_id")
        self.version = record.get("version")
        self.has_version = "version" in record
        self.names_model = "Model_id" in record and self.has_version
        self.points = _points(data) if data is not None else None
        self.interval_ms = _interval_ms(data) if data is not None else None
        self.has_test_data = data is not None
        self.test_periods = _test_periods(data)
        self.scenario_count = _scenario_count(record)
        self._faulted = _faulted(self.points, record)

    @classmethod
    def of(cls, value):
        """``value`` when it is a ``ModelTestRequest`` already, else the request read from it."""
        return value if isinstance(value, cls) else cls(value)

    @property
    def lookup_version(self):
        """The version whose record ``main`` reads: the request's, else the test version."""
        return self.version if self.has_version else model_store.TEST_VERSION

    def scenario_labels(self, count):
        """Per scenario of a result with ``count`` of them, the tag carrying its
        fault (``"?"`` when it cannot be told)."""
        labels = self._faulted
        if labels is None:
            return ["?"] * count
        return [labels[i] if i < len(labels) else "?" for i in range(count)]


def _is_failure(answer):
    return isinstance(answer, list)


class TestResult:
    """What ``main`` answered for one request.

    ``record``      the answer itself: the result mapping, or on failure the
                    one-element list holding the failure record;
    ``failed``      whether it is a failure;
    ``time``, ``before``, ``after``  the test's start and its sample counts
                    before and after cleaning;
    ``amplitude``, ``fdr``, ``far``, ``precision``  per scenario, the fault
                    size and the rates ("fdr_variable", "far_variable",
                    "Reconstruction_precision").
    """

    __test__ = False

    __slots__ = ("record", "failed", "time", "before", "after", "amplitude", "fdr", "far", "precision", "removed")

    def __init__(self, answer):
        self.record = answer
        self.failed = _is_failure(answer)
        result = answer if isinstance(answer, dict) else {}
        self.time = result.get("time")
        self.before = result.get("BeforeCleanSamNum")
        self.after = result.get("AfterCleanSamNum")
        self.amplitude = result.get("amplitude", [])
        self.fdr = result.get("fdr_variable")
        self.far = result.get("far_variable")
        self.precision = result.get("Reconstruction_precision")
        self.removed = result.get("RemovedSamNum")

    @classmethod
    def of(cls, value):
        """``value`` when it is a ``TestResult`` already, else the answer read from it."""
        return value if isinstance(value, cls) else cls(value)

    def failure_message(self):
        """The failure record's message (its formatted traceback)."""
        record = self.record[0] if self.record else {}
        if isinstance(record, dict):
            return str(record.get("msg", record))
        return str(record)

    def failure_line(self):
        """The last line of the failure record's traceback: the exception and its message."""
        lines = [line for line in self.failure_message().splitlines() if line.strip()]
        return lines[-1].strip() if lines else "unknown failure"
