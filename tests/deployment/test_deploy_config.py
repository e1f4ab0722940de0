"""Settings and the import-time behaviour of the sibling modules."""

import json
import os
import subprocess
import sys

import pytest

import config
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
