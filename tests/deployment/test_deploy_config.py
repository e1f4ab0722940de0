"""Settings and the import-time behaviour of the sibling modules."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys

import pytest

import config
from conftest import module_search_path
from quillfern_deploy import siblings

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOYMENT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "deployment")

SIBLINGS = """
import PCA_Test, config, recon, brenmoor_util
from AANN_SF_SBSRB import AANN_SF_SBSRB
from recon import Lars, recon_fault_diagnosis_r, recon_fault_diagnosis_r_l, recon_fault_diagnosis_r_c
"""


def run_python(code, env_extra, cwd):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFERN_")}
    env.update(env_extra)
    env["PYTHONPATH"] = os.pathsep.join(siblings.search_path())
    return subprocess.Popen(
        [sys.executable, "-c", code], env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )


def run_child(args, path, cwd):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLFERN_")}
    env["PYTHONPATH"] = os.pathsep.join(path)
    env["MPLBACKEND"] = "Agg"
    return subprocess.run(
        [sys.executable] + args,
        env=env,
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )


@pytest.mark.parametrize("with_printed_path", [True, False])
def test_printed_search_path_lets_a_plain_import_find_the_siblings(tmp_path, with_printed_path):
    printed = run_child(["-m", "quillfern_deploy.siblings"], [DEPLOYMENT], str(tmp_path))
    assert printed.returncode == 0 and printed.stderr == "", printed.stderr
    path = module_search_path() + (printed.stdout.strip().split(os.pathsep) if with_printed_path else [])
    code = "import quillfern_evaluate, brenmoor_util; print(brenmoor_util.__file__)"
    proc = run_child(["-c", code], path, str(tmp_path))
    if with_printed_path:
        assert proc.returncode == 0, proc.stderr
        assert os.path.dirname(os.path.realpath(proc.stdout.strip())) == os.path.realpath(siblings.FOLDER)
    else:
        # What a program of its own meets before it puts them on its path.
        last = proc.stderr.strip().splitlines()[-1]
        assert proc.returncode != 0
        assert last.startswith("ModuleNotFoundError") and any(repr(n) in last for n in siblings.NAMES), last


LOAD = """
import sys
from quillfern_deploy import siblings
try:
    module = siblings.load()
except ImportError as exc:
    print(sys.executable)
    print(exc)
    sys.exit(1)
import brenmoor_util
print(module.__name__, brenmoor_util.__file__)
"""


@pytest.mark.parametrize(
    "isolated, with_module, expected",
    [
        (False, True, None),
        # -S: no site-packages, so nothing but what PYTHONPATH names.
        (True, False, "quillfern_evaluate is not installed for the Python at %s: run `pip install .`"),
        (True, True, "quillfern_evaluate needs the module 'numpy', which the Python at %s does not have: "),
    ],
)
def test_load_imports_the_module_or_says_what_it_lacks(tmp_path, isolated, with_module, expected):
    path = [DEPLOYMENT]
    if with_module and isolated:
        # The module's own file, away from the site-packages of its dependencies.
        origin = importlib.util.find_spec("quillfern_evaluate").origin
        alone = tmp_path / "alone"
        alone.mkdir()
        shutil.copy(origin, str(alone))
        path.insert(0, str(alone))
    elif with_module:
        path = module_search_path() + path
    proc = run_child((["-S"] if isolated else []) + ["-c", LOAD], path, str(tmp_path))
    if expected is None:
        assert proc.returncode == 0, proc.stderr
        name, sibling_file = proc.stdout.split()
        assert name == "quillfern_evaluate"
        assert os.path.dirname(os.path.realpath(sibling_file)) == os.path.realpath(siblings.FOLDER)
    else:
        assert proc.returncode == 1, proc.stderr
        executable, line = proc.stdout.splitlines()
        assert line.startswith(expected % executable), line


def test_siblings_import_silently_without_side_effects(tmp_path):
    store = tmp_path / "never" / "store.sqlite"
    proc = run_python(SIBLINGS, {"QUILLFERN_STORE": str(store)}, str(tmp_path))
    out, err = proc.communicate()
    assert proc.returncode == 0, err.decode()
    assert out == b"" and err == b""
    assert not (tmp_path / "never").exists()
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize(
    "env, expected",
    [
        ({}, {"ip": "127.0.0.1:8765", "timeout": "unset"}),
        ({"QUILLFERN_CLEAN_IP": "127.0.0.1:9001"}, {"ip": "127.0.0.1:9001", "timeout": "unset"}),
        ({"QUILLFERN_CLEAN_TIMEOUT": "none"}, {"ip": "127.0.0.1:8765", "timeout": None}),
        ({"QUILLFERN_CLEAN_TIMEOUT": "2.5"}, {"ip": "127.0.0.1:8765", "timeout": 2.5}),
        ({"QUILLFERN_CLEAN_TIMEOUT": "3, 30"}, {"ip": "127.0.0.1:8765", "timeout": [3.0, 30.0]}),
    ],
)
def test_settings_from_environment(tmp_path, env, expected):
    code = (
        "import json, config; print(json.dumps({'ip': config._CLEAN_IP, "
        "'timeout': getattr(config, '_CLEAN_TIMEOUT', 'unset'), 'store': config.STORE_PATH}))"
    )
    proc = run_python(code, env, str(tmp_path))
    out, err = proc.communicate()
    assert proc.returncode == 0, err.decode()
    got = json.loads(out.decode())
    assert {"ip": got["ip"], "timeout": got["timeout"]} == expected
    assert got["store"] == os.path.join(DEPLOYMENT, "var", "quillfern.sqlite")


def test_store_path_from_environment(tmp_path):
    target = str(tmp_path / "x.sqlite")
    proc = run_python("import config; print(config.STORE_PATH)", {"QUILLFERN_STORE": target}, str(tmp_path))
    out, _ = proc.communicate()
    assert out.decode().strip() == target


@pytest.mark.parametrize(
    "env, name",
    [
        ({"QUILLFERN_CLEAN_TIMEOUT": "soon"}, "QUILLFERN_CLEAN_TIMEOUT"),
        ({"QUILLFERN_CLEAN_TIMEOUT": "1,2,3"}, "QUILLFERN_CLEAN_TIMEOUT"),
        ({"QUILLFERN_CLEAN_TIMEOUT": "-1"}, "QUILLFERN_CLEAN_TIMEOUT"),
        ({"QUILLFERN_CLEAN_IP": "http://127.0.0.1:8765/"}, "QUILLFERN_CLEAN_IP"),
        ({"QUILLFERN_CLEAN_IP": "127.0.0.1:8%d"}, "QUILLFERN_CLEAN_IP"),
    ],
)
def test_malformed_settings_stop_the_import_naming_the_variable(tmp_path, env, name):
    proc = run_python("import config", env, str(tmp_path))
    _, err = proc.communicate()
    assert proc.returncode != 0
    assert "ValueError" in err.decode() and name in err.decode()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("127.0.0.1:8765", ("127.0.0.1", 8765)),
        ("localhost", ("localhost", 80)),
        ("[::1]:9000", ("::1", 9000)),
    ],
)
def test_clean_address(text, expected):
    assert config.clean_address(config.parse_clean_ip(text)) == expected
