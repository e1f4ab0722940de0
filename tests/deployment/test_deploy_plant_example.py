"""The plant walk-through on a small plant (six live tags, the 11 days): the
European export read without format options, the rows training keeps, the
frozen sensor, and the upset the replay sees."""

import json
import re

import pytest

from deploy_helpers import run_cli_here

pytestmark = pytest.mark.one_interpreter


def test_the_plant_walk_through_reads_the_export_keeps_its_rows_and_sees_the_upset(tmp_path, monkeypatch, capsys):
    pytest.importorskip("quillfern_evaluate")
    out = tmp_path / "plant"
    code, stdout, stderr = run_cli_here(
        ["example", "plant", "--out", str(out), "--live-tags", "6", "--days", "11", "--layers", "8", "--no-progress"],
        tmp_path,
        monkeypatch,
        capsys,
    )
    assert code == 0, stderr
    commands = [line.split()[2] for line in stdout.splitlines() if line.startswith("$ quillfern-deploy")]
    assert commands == ["import", "import", "train", "import", "scenarios", "replay"]
    # every tag read with its decimal comma: the only missing samples are the status texts
    totals = [line for line in stdout.splitlines() if line.startswith("  all 14 tags")]
    assert len(totals) == 2, stdout
    for line in totals:
        texts = dict((t, int(n)) for t, n in re.findall(r"(Scan Timeout|Bad|Inp OutRange) (\d+)", line))
        assert sorted(texts) == ["Bad", "Inp OutRange", "Scan Timeout"], line
        assert sum(texts.values()) == int(line.split()[4].replace(",", ""))
    assert "the long export reads the same" in stdout
    kept, grid = map(int, re.search(r"cleaning: (\d+) of (\d+) grid rows kept", stdout).groups())
    assert kept >= 0.9 * grid
    assert re.search(r"TI_FROZEN +\d+ rows \([\d.]+ %\): dead_zone \d+", stdout), stdout
    files = json.loads((out / "replay.json").read_text())["files"]
    assert [f["file"].rsplit("/", 1)[-1] for f in files] == ["upset.csv"]
    assert files[0]["aann"]["fdr"] > 0.9
