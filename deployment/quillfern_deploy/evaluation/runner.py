"""Runs a model test through ``quillfern_evaluate.main`` with a progress bar.

``main`` looks its ``aann`` attribute up by name for every assessment
entry, so the runner wraps that attribute for the duration of the call
(each finished scenario advances a tqdm bar) and puts the original back
afterwards, whatever happens.
"""

import collections
import json
import os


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
    return isinstance(result, list)


def failure_message(result):
    record = result[0] if result else {}
    if isinstance(record, dict):
        return str(record.get("msg", record))
    return str(record)


def run_model_test(module, info, progress=True, stream=None, record=None):
    """:func:`run_request` with the PCA baseline scored beside the AANN and
    the overlap check; returns a ``comparison.ModelTest``."""
    from quillfern_deploy.evaluation import comparison
    return comparison.run_model_test(
        module, info, lambda m, i: run_request(m, i, progress=progress, stream=stream), record)


def check_record(test):
    """The baseline rows and the overlap warning of a ``ModelTest`` as JSON values."""
    from quillfern_deploy.evaluation import comparison
    return comparison.as_record(test)


def run_request(module, info, progress=True, stream=None):
    """Call ``module.main(info)``; return its result unchanged.

    ``module`` is the imported ``quillfern_evaluate`` (or anything with the
    same ``main`` / ``aann`` attributes).  With ``progress`` a tqdm bar counts
    the scenarios on ``stream`` (default stderr).
    """
    original = module.aann
    bar = None
    if progress:
        from tqdm import tqdm
        try:
            total = len(info["assess"])
        except (KeyError, TypeError):
            total = None
        bar = tqdm(total=total, desc="scenarios", unit="scenario", file=stream, leave=True)

    def aann_with_progress(*args, **kwargs):
        try:
            return original(*args, **kwargs)
        finally:
            if bar is not None:
                bar.update(1)

    module.aann = aann_with_progress
    try:
        return module.main(info)
    finally:
        module.aann = original
        if bar is not None:
            bar.close()
