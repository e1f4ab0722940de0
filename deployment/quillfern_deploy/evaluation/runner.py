"""Runs a model test through ``quillfern_evaluate.main`` with a progress bar.

``main`` looks its ``aann`` attribute (and its ``requests`` attribute) up by
name at every use, so the runner wraps those attributes for the duration of
the call and puts the originals back afterwards, whatever happens:

* each finished scenario advances a progress bar, and the full scenario result
  (``main`` itself keeps only three rates of it) is kept together with the
  call's inputs, for the isolation figures;
* the cleaning service's reply is kept, for its per-rule removal counts
  ("RemovedSamNum"), which the test result does not carry, and for what
  the failure record cannot say: the service's own reason when it refused
  the query (its ``{"error": ...}`` body; ``main`` reports only the key it
  missed), and whether the exchange itself broke (no connection, a time-out,
  a 5xx status), which says the test may well pass when tried again;
* the request's own cleaning settings (``records.CLEAN_SETTINGS_KEY``,
  ``{tag: {field: value}}``) go with the query as its ``TagSettings`` key,
  which the module itself cannot send.
"""

import collections
import json
import os
import re
import tempfile
from typing import Any, List, Optional
from urllib.parse import quote

from quillfern_deploy import progress as progress_mod
from quillfern_deploy.errors import UserError
from quillfern_deploy.cleaning.rules import TAG_SETTINGS_KEY
from quillfern_deploy.evaluation.records import CLEAN_SETTINGS_KEY, ModelTestRequest, TestResult


def load_request(path):
    """Read a request record from a JSON file, keeping its key order."""
    with open(path) as handle:
        info = json.load(handle, object_pairs_hook=collections.OrderedDict)
    if not isinstance(info, dict):
        raise ValueError("%s does not hold a request record (a JSON object)" % path)
    return info


def example_request():
    """The example request shipped with the package (model 1274, six fault scenarios)."""
    return load_request(os.path.join(os.path.dirname(os.path.abspath(__file__)), "example_request.json"))


def is_failure(result):
    """``main`` returns a one-element list holding the failure record on failure."""
    return TestResult.of(result).failed


def failure_message(result):
    return TestResult.of(result).failure_message()


def failure_line(result):
    """The last line of a failure record's traceback: the exception and its message."""
    return TestResult.of(result).failure_line()


def failure_error(result, out_dir=None, cleaning=None):
    """Write the failure record's message to ``OUT_DIR/failure.txt`` (a
    temporary file without ``out_dir``) and return the ``UserError`` (exit
    status 1) that names its last line and the file, and what the cleaning
    service said when it refused the query (``cleaning``, a ``CleaningReply``)."""
    message = failure_message(result).rstrip("\n")
    if out_dir:
        if not os.path.isdir(out_dir):
            os.makedirs(out_dir)
        path = os.path.join(out_dir, "failure.txt")
    else:
        descriptor, path = tempfile.mkstemp(prefix="quillfern-failure-", suffix=".txt")
        os.close(descriptor)
    with open(path, "w") as handle:
        handle.write(message + "\n")
    refusal = cleaning.refusal() if cleaning is not None else None
    emptied = cleaning.emptied() if cleaning is not None else None
    return UserError(
        "the model test failed: %s%s (full message in %s)"
        % (emptied or failure_line(result), "; %s" % refusal if refusal else "", path),
        exit_code=1,
    )


# ``aann``'s parameters in call order; a call's arguments are read by these names.
AANN_PARAMETERS = (
    "model",
    "LockVariable",
    "Data_origin",
    "number_sample",
    "number_fault_variable",
    "low_f",
    "high_f",
    "Test_type",
    "Limit_value",
    "time_data",
    "spe_recon",
    "expand",
    "sort_data",
)


def call_arguments(args, kwargs):
    """The arguments of one ``aann`` call as a mapping by parameter name."""
    named = dict(zip(AANN_PARAMETERS, args))
    named.update(kwargs)
    return named


ScenarioCall = collections.namedtuple("ScenarioCall", "arguments result")
ScenarioCall.__doc__ = """One ``aann`` call made by ``main``: its arguments by name, its full result."""


_REMOVED_KEY = '"RemovedSamNum"'
_REMOVED_AT = re.compile(r'"RemovedSamNum"\s*:\s*')


_NOTHING_KEPT = re.compile(r'"AfterCleanSamNum"\s*:\s*0\s*[,}]')

REFUSAL_CHARS = 300  # of a refusal's body kept when it is not the service's JSON


class CleaningReply:
    """What the module's one call of the cleaning service answered: its
    per-rule removal counts ("RemovedSamNum"), read from the reply text
    without decoding the samples a second time; the HTTP ``status`` (None
    when no reply came) and ``broken``, the exception line of a call that
    raised instead of answering."""

    def __init__(self, text, status=200, broken=None):
        self.status = status
        self.broken = broken
        self._removed = self._read_removed(text) if status == 200 else None
        self._refusal = self._read_refusal(text) if status is not None and status >= 400 else None
        self._emptied = self._read_emptied(text) if status == 200 else None

    @classmethod
    def from_exception(cls, exc):
        return cls(None, status=None, broken="%s: %s" % (type(exc).__name__, exc))

    @staticmethod
    def _read_refusal(text):
        text = text if isinstance(text, str) else ""
        try:
            body = json.loads(text)
        except ValueError:
            body = None
        if isinstance(body, dict) and isinstance(body.get("error"), str):
            return body["error"]
        return " ".join(text.split())[:REFUSAL_CHARS] or None

    @property
    def transient(self):
        """Whether the exchange, not the query, failed: no reply, or a 5xx status."""
        return self.broken is not None or (self.status is not None and self.status >= 500)

    def refusal(self):
        """``"the cleaning service answered 404: unknown tag: X"`` for a
        refused query (status 400 or more), else None."""
        if self.status is None or self.status < 400:
            return None
        return "the cleaning service answered %d%s" % (self.status, ": " + self._refusal if self._refusal else "")

    @staticmethod
    def _read_emptied(text):
        # a reply that kept no row holds no samples: small enough to decode whole
        if not isinstance(text, str) or not _NOTHING_KEPT.search(text):
            return None
        try:
            body = json.loads(text, object_pairs_hook=collections.OrderedDict)
        except ValueError:
            return None
        return body if isinstance(body, dict) and body.get("AfterCleanSamNum") == 0 else None

    def emptied(self):
        """One line saying that cleaning kept no row and whose marks removed
        them (the tags' counts, the condition, the rows without values), or
        None when it kept rows."""
        body = self._emptied
        if body is None:
            return None
        parts = []
        for tag, counts in (body.get("RemovedByTag") or {}).items():
            hit = [(r, n) for r, n in counts.items() if r != "any" and n]
            if hit:
                parts.append("%s (%s)" % (tag, ", ".join("%s %d" % (r, n) for r, n in hit)))
        removed = body.get("RemovedSamNum") or {}
        if removed.get("constraint"):
            parts.append("the condition (%d)" % removed["constraint"])
        if body.get("EmptySamNum"):
            parts.append("no value at all (%d)" % body["EmptySamNum"])
        return "cleaning kept none of the %s rows of the test period; removed by the marks of %s" % (
            body.get("BeforeCleanSamNum", "?"),
            "; ".join(parts) or "no tag",
        )

    @staticmethod
    def _read_removed(text):
        if not isinstance(text, str):
            return None
        at = text.rfind(_REMOVED_KEY)  # the service writes the counts last
        found = _REMOVED_AT.match(text, at) if at >= 0 and text[at - 1 : at] != "\\" else None
        if found is None:
            return None
        try:
            value, _ = json.JSONDecoder(object_pairs_hook=collections.OrderedDict).raw_decode(text, found.end())
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    def removed(self):
        """The reply's "RemovedSamNum" (rule -> rows removed), or None when it has none."""
        return self._removed


class _RecordingRequests:
    """Stands for the ``requests`` module inside ``main``; keeps each reply's text."""

    def __init__(self, real, replies, extra_query=None):
        self._real = real
        self._replies = replies
        self._extra = extra_query

    def get(self, *args, **kwargs):
        if self._extra:
            if args:
                args = (args[0] + self._extra,) + tuple(args[1:])
            elif "url" in kwargs:
                kwargs["url"] = kwargs["url"] + self._extra
        try:
            response = self._real.get(*args, **kwargs)
            text = response.text  # a body broken midway raises here, as it would in main
        except Exception as exc:
            self._replies.append(CleaningReply.from_exception(exc))
            raise
        self._replies.append(CleaningReply(text, response.status_code))
        return response

    def __getattr__(self, name):
        return getattr(self._real, name)


class ModelTest:
    """One model test: the request, ``main``'s result, and what the runner saw on the way.

    ``request`` is the ``records.ModelTestRequest``, ``outcome`` the
    ``records.TestResult``; ``info`` and ``result`` are the mappings ``main``
    received and returned.  ``scenarios`` holds one ``ScenarioCall`` per
    ``aann`` call, in call order; ``cleaning`` the service's reply (None when
    it was not seen).
    """

    def __init__(self, info, result, scenarios, cleaning, label="AANN"):
        self.request = ModelTestRequest.of(info)
        self.outcome = TestResult.of(result)
        self.scenarios = scenarios
        self.cleaning = cleaning
        self.label = label

    @property
    def info(self):
        return self.request.record

    @property
    def result(self):
        return self.outcome.record

    @property
    def failed(self):
        return self.outcome.failed

    @property
    def points(self):
        return list(self.request.points or [])


def settings_query(record: Any) -> Optional[str]:
    """``"&TagSettings=..."`` (percent-encoded JSON) carrying the request
    record's own cleaning settings, or None when it has none."""
    own = record.get(CLEAN_SETTINGS_KEY) if isinstance(record, dict) else None
    if not own:
        return None
    return "&%s=%s" % (TAG_SETTINGS_KEY, quote(json.dumps(own, separators=(",", ":")), safe=""))


def _progress_bar(progress, total, desc, unit, stream):
    return progress_mod.bar(total, desc, unit, stream, enabled=progress)


def run_model_test(module, info, progress=True, stream=None, aann=None, label="AANN"):
    """Call ``module.main(info)`` and return a ``ModelTest``.

    ``module`` is the imported ``quillfern_evaluate`` (or anything with the
    same ``main`` / ``aann`` attributes).  With ``progress`` a progress bar counts
    the scenarios on ``stream`` (default stderr).  ``aann``, when given,
    stands in for the module's own ``aann`` during the call (it receives the
    same arguments); the test data fetch uses that to read the samples
    without running a scenario.
    """
    request = ModelTestRequest.of(info)
    original = module.aann
    inner = original if aann is None else aann
    total = request.scenario_count
    bar = _progress_bar(progress, total, "scenarios", "scenario", stream)
    calls = []
    replies: List[Any] = []

    def aann_recording(*args, **kwargs):
        try:
            result = inner(*args, **kwargs)
            calls.append(ScenarioCall(call_arguments(args, kwargs), result))
            return result
        finally:
            if bar is not None:
                bar.update(1)

    real_requests = getattr(module, "requests", None)
    module.aann = aann_recording
    if real_requests is not None:
        module.requests = _RecordingRequests(real_requests, replies, settings_query(request.record))
    try:
        result = module.main(request.record)
    finally:
        module.aann = original
        if real_requests is not None:
            module.requests = real_requests
        if bar is not None:
            bar.close()
    return ModelTest(request, result, calls, replies[-1] if replies else None, label=label)


def run_request(module, info, progress=True, stream=None):
    """Call ``module.main(info)``; return its result unchanged (see ``run_model_test``)."""
    return run_model_test(module, info, progress=progress, stream=stream).result
