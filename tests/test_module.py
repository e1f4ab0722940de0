"""Start-up of the module and the function objects that carry its callables."""

import builtins
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import SIBLING_PATH, module_search_path


def run_child(code, shadow_dir=None):
    """Runs `code` in a fresh interpreter that finds the module, the
    deployment siblings and, first of all, the modules of `shadow_dir`."""
    path = ([str(shadow_dir)] if shadow_dir else []) + module_search_path() + SIBLING_PATH
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(path)
    env["MPLBACKEND"] = "Agg"
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )


IMPORT_AND_REPORT = """
    import sys, traceback
    try:
        import quillfern_evaluate
    except BaseException as exc:
        tb = exc.__traceback__
        while tb and tb.tb_frame.f_code.co_name != "init quillfern_evaluate":
            tb = tb.tb_next
        print("entry", tb.tb_frame.f_code.co_filename, tb.tb_lineno)
        names = ("Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l",
                 "recon_fault_diagnosis_r_c", "aann", "main")
        print("bound", [n for n in names if n in tb.tb_frame.f_globals])
        print("in sys.modules", "quillfern_evaluate" in sys.modules)
        print("last", traceback.format_exception_only(type(exc), exc)[-1].strip())
    else:
        print("imported")
"""


@pytest.mark.parametrize(
    "shadow, source, line, last, bound",
    [
        ("jenkspy", "raise RuntimeError('jenkspy is broken here')", 22, "RuntimeError: jenkspy is broken here", []),
        ("numpy", "raise ImportError('no numpy')", 8, "ImportError: no numpy", []),
        ("recon", "", 34, "ImportError: cannot import name Lars", []),
        (
            "recon",
            "Lars = recon_fault_diagnosis_r = recon_fault_diagnosis_r_l = 1",
            34,
            "ImportError: cannot import name recon_fault_diagnosis_r_c",
            ["Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l"],
        ),
        (
            "recon",
            textwrap.dedent("""
        Lars = 1
        def __getattr__(name):
            if name == "recon_fault_diagnosis_r":
                raise ValueError("odd attribute")
            raise AttributeError(name)
        """),
            34,
            "ValueError: odd attribute",
            ["Lars"],
        ),
        (
            "AANN_SF_SBSRB",
            "def other(): pass",
            35,
            "ImportError: cannot import name AANN_SF_SBSRB",
            ["Lars", "recon_fault_diagnosis_r", "recon_fault_diagnosis_r_l", "recon_fault_diagnosis_r_c"],
        ),
        ("brenmoor_util", "raise ZeroDivisionError('x')", 24, "ZeroDivisionError: x", []),
        (
            "xlrd",
            "import nonexistent_module_of_xlrd",
            26,
            "ModuleNotFoundError: No module named 'nonexistent_module_of_xlrd'",
            [],
        ),
    ],
)
def test_failing_import_statement_is_traced_at_its_line(tmp_path, shadow, source, line, last, bound):
    if "__getattr__" in source and sys.version_info < (3, 7):
        pytest.skip("module-level __getattr__ needs Python 3.7")
    (tmp_path / (shadow + ".py")).write_text(source)
    out = run_child(IMPORT_AND_REPORT, tmp_path)
    lines = out.stdout.splitlines()
    assert lines == [
        "entry quillfern_evaluate %d" % line,
        "bound %r" % bound,
        "in sys.modules False",
        "last " + last,
    ], out.stderr


def test_failure_text_names_the_start_up_entry(tmp_path):
    (tmp_path / "jenkspy.py").write_text("raise RuntimeError('jenkspy is broken here')\n")
    out = run_child("import quillfern_evaluate", tmp_path)
    assert out.returncode != 0
    assert '  File "quillfern_evaluate", line 22, in init quillfern_evaluate\n' in out.stderr
    assert out.stderr.rstrip().endswith("RuntimeError: jenkspy is broken here")


def test_import_prints_nothing():
    out = run_child("import quillfern_evaluate")
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")


def test_failed_import_can_be_retried_once_the_cause_is_gone(tmp_path):
    (tmp_path / "jenkspy.py").write_text(
        "import os\nif os.environ.get('BREAK_JENKSPY'):\n    raise RuntimeError('broken')\n"
    )
    out = run_child(
        """
        import os
        os.environ["BREAK_JENKSPY"] = "1"
        try:
            import quillfern_evaluate
        except RuntimeError:
            pass
        del os.environ["BREAK_JENKSPY"]
        import sys
        sys.modules.pop("jenkspy", None)
        import quillfern_evaluate
        print(quillfern_evaluate.isnumber(["12"]), sorted(quillfern_evaluate.__test__))
    """,
        tmp_path,
    )
    assert out.stdout.split() == ["True", "[]"], out.stderr


def test_namespace_after_start_up(qe):
    names = list(vars(qe))
    bound = [n for n in names if not n.startswith("__") or n in ("__builtins__", "__test__")]
    assert bound == [
        "__builtins__",
        "time",
        "np",
        "pd",
        "norm",
        "chi2",
        "json",
        "JSONDecodeError",
        "sys",
        "traceback",
        "pymssql",
        "requests",
        "datetime",
        "f",
        "jenkspy",
        "brenmoor_util",
        "xlrd",
        "random",
        "mpl",
        "plt",
        "Counter",
        "itemgetter",
        "PCA_Test",
        "config",
        "Lars",
        "recon_fault_diagnosis_r",
        "recon_fault_diagnosis_r_l",
        "recon_fault_diagnosis_r_c",
        "AANN_SF_SBSRB",
        "scio",
        "aann",
        "isnumber",
        "main",
        "__test__",
    ]
    import matplotlib.pyplot
    import numpy
    import scipy.io
    import scipy.stats

    assert qe.__builtins__ is builtins
    assert qe.__test__ == {}
    assert qe.__doc__ is None
    assert qe.np is numpy and qe.plt is matplotlib.pyplot and qe.scio is scipy.io
    assert qe.chi2 is scipy.stats.chi2  # rebound by the last of the three imports of the name
    assert qe.AANN_SF_SBSRB is sys.modules["AANN_SF_SBSRB"].AANN_SF_SBSRB


@pytest.mark.parametrize(
    "name, first_line, parameters, defaults",
    [
        (
            "aann",
            39,
            (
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
            ),
            (True, False),
        ),
        ("isnumber", 100, ("limits",), None),
        ("main", 109, ("info",), None),
    ],
)
def test_function_objects(qe, name, first_line, parameters, defaults):
    fn = getattr(qe, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (name, name, "quillfern_evaluate", None)
    assert fn.__globals__ is vars(qe)
    assert fn.__defaults__ == defaults
    code = fn.__code__
    assert code.co_varnames[: code.co_argcount] == parameters
    assert (code.co_filename, code.co_firstlineno) == ("quillfern_evaluate", first_line)
    assert tuple(inspect.signature(fn).parameters) == parameters


def test_functions_keep_attributes_like_python_functions(qe):
    qe.main.note = "kept"
    try:
        assert qe.main.__dict__ == {"note": "kept"}
    finally:
        del qe.main.note


@pytest.mark.parametrize("name", ["main", "isnumber"])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{}() takes exactly one argument (0 given)"),
        (({}, {}), {}, "{}() takes exactly one argument (2 given)"),
        ((), {"info": {}}, "{}() takes no keyword arguments"),
        ((), {"limits": []}, "{}() takes no keyword arguments"),
        (({},), {"x": 1}, "{}() takes no keyword arguments"),
    ],
)
def test_one_argument_call_errors(qe, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(qe, name)(*args, **kwargs)
    assert str(caught.value) == message.format(name)
    entries = [tb for tb in _walk(caught.value.__traceback__) if tb.tb_frame.f_code.co_filename == "quillfern_evaluate"]
    assert entries == []


@pytest.mark.parametrize("name, arg", [("main", {}), ("isnumber", [])])
def test_empty_keyword_mapping_is_accepted(qe, name, arg):
    assert getattr(qe, name)(arg, **{}) is not None


def test_module_names_are_looked_up_at_each_use(qe):
    qe.PCA_Test = None
    out = qe.main({"Model_id": 1, "version": "v-test"})
    assert out[0]["msg"].rstrip().endswith("AttributeError: 'NoneType' object has no attribute 'get_model_by_ID'")
    del qe.PCA_Test
    out = qe.main({"Model_id": 1, "version": "v-test"})
    assert out[0]["msg"].rstrip().endswith("NameError: name 'PCA_Test' is not defined")
    assert '  File "quillfern_evaluate", line 115, in quillfern_evaluate.main\n' in out[0]["msg"]


def test_builtins_module_is_the_fallback_of_lookups(qe, monkeypatch):
    # With the module attribute gone, the built-ins module answers the lookup.
    del qe.traceback
    import traceback as real_traceback

    monkeypatch.setattr(builtins, "traceback", real_traceback, raising=False)
    out = qe.main({})
    assert out[0]["msg"].rstrip().endswith("KeyError: 'Model_id'")


def test_entry_frames_run_in_the_module_namespace(qe):
    with pytest.raises(AttributeError) as caught:
        qe.isnumber([1])
    entries = [tb for tb in _walk(caught.value.__traceback__) if tb.tb_frame.f_code.co_filename == "quillfern_evaluate"]
    assert [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in entries] == [("quillfern_evaluate.isnumber", 103)]
    assert entries[0].tb_frame.f_globals is vars(qe)


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next
