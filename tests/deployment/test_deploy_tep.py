"""The Tennessee Eastman walk-through on a reduced set: two of its recorded
process faults, a small network, the model test without its studies.  The
whole table (21 faults, the default network) is measured by scripts/tep.

The benchmark files come from QUILLFERN_TEP_DATA (scripts/test fetches them
once for the run), else from build/tep-data, fetched there by scripts/tep-data
when missing."""

import contextlib
import fcntl
import json
import os
import subprocess

import pytest

from deploy_helpers import run_cli_here

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

pytestmark = pytest.mark.one_interpreter


@contextlib.contextmanager
def _locked(path):
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture(scope="module")
def tep_data():
    given = os.environ.get("QUILLFERN_TEP_DATA")
    if given:
        return given
    folder = os.path.join(ROOT, "build", "tep-data")
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    with _locked(folder + ".lock"):
        fetched = subprocess.run(
            [os.path.join(ROOT, "scripts", "tep-data"), folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
    assert fetched.returncode == 0, fetched.stderr.decode()
    return folder


def test_the_walk_through_scores_recorded_faults_beside_the_baseline(tep_data, tmp_path, monkeypatch, capsys):
    pytest.importorskip("quillfern_evaluate")
    out = tmp_path / "tep"
    code, stdout, stderr = run_cli_here(
        ["example", "tep", "--data", tep_data, "--out", str(out), "--faults", "1,6", "--layers", "8"]
        + ["--no-report", "--no-progress"],
        tmp_path,
        monkeypatch,
        capsys,
    )
    assert code == 0, stderr
    # every step a user would type, in order
    commands = [line.split()[2] for line in stdout.splitlines() if line.startswith("$ quillfern-deploy")]
    assert commands == ["import", "train", "run", "replay"]
    assert "train: points: all 52 tags of the store" in stdout
    assert "held tags" in stdout  # the analyzers are recognised, not cleaned away
    files = json.loads((out / "replay.json").read_text())["files"]
    assert [os.path.basename(f["file"]) for f in files] == ["idv01.csv", "idv06.csv"]
    for entry in files:
        for model in ("aann", "pca"):
            scores = entry[model]
            # both step faults are large: any working monitor sees them soon and
            # raises few alarms on the 160 normal rows before them
            assert scores["fdr"] > 0.8, (entry["file"], model, scores)
            assert scores["far"] < 0.2, (entry["file"], model, scores)
            assert scores["first_alarm"] is not None and scores["first_alarm"] < 60
    table = (out / "faults.md").read_text().splitlines()
    assert table[0].startswith("| IDV | fault | AANN FDR | PCA FDR | AANN FAR | PCA FAR | AANN SPE FDR matched |")
    assert [row.split("|")[1].strip() for row in table[2:]] == ["1", "6", "mean"]
    assert (out / "replay.html").exists() and (out / "result.json").exists()
