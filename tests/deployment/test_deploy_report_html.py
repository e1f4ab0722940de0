"""The HTML report of a model test: built from a real run on the demo model,
opened in headless Chromium (every image must load, no script may fail),
self-contained, with a baseline model's rows when there is one."""

import copy
import io
import json
import random
from html.parser import HTMLParser

import numpy as np
import pytest

import config
import browser_check
from quillfern_deploy import tasks
from quillfern_deploy.cleaning import samples
from quillfern_deploy.evaluation import isolation, runner, sweep, testdata, timeline
from quillfern_deploy.report import html
from deploy_fixtures import (  # noqa: F401 (fixtures)
    serve,
    demo_db,
    demo_model,
    plant_service,
    load_transcription as transcription,
)

# The page and its rendering in Chromium, from the plain-Python transcription's run.
pytestmark = pytest.mark.one_interpreter


@pytest.fixture(scope="module")
def demo_report(demo_db, demo_model, tmp_path_factory):
    """A model test of the example request with every section, on the demo model."""
    module = transcription()
    previous = config.STORE_PATH
    config.STORE_PATH = demo_db
    try:
        with tasks.cleaning_service(demo_db):
            random.seed(0)
            np.random.seed(0)
            test = runner.run_model_test(module, runner.example_request(), progress=False)
    finally:
        config.STORE_PATH = previous
    assert not test.failed, runner.failure_message(test.result)
    data = testdata.of_model_test(test)
    results, _ = timeline.run(module, data, timeline.load(timeline.example_path()), progress=False)
    swept = sweep.run(module, data, sigmas=[1, 4, 8], seeds=2, progress=False, record=demo_model)
    tests = [(test, isolation.summarize(test))]
    path = str(tmp_path_factory.mktemp("report") / "report.html")
    html.write(path, tests, results, swept)
    return path, tests, results, swept


def test_report_renders_in_chromium_with_every_image_loaded(demo_report, tmp_path):
    path, tests, results, swept = demo_report
    seen = browser_check.load(path, str(tmp_path))
    assert seen["errors"] == [] and seen["broken"] == []
    # rates, confusion, one per time-ordered scenario, detectability, ROC
    assert seen["images"] == 4 + len(results) == html.chart_count(tests, results, swept)
    png = browser_check.screenshot(path, str(tmp_path / "report.png"))
    from PIL import Image

    image = np.asarray(Image.open(png).convert("L"), dtype=float)
    assert image.shape == (2400, 1200)
    assert image.std() > 10  # not a blank page


@pytest.mark.parametrize(
    "body, fault",
    [
        ('<img alt="broken" src="data:image/png;base64,AAAA">', "broken"),
        ('<img alt="missing" src="no-such-file.png">', "missing"),
        ("<script>undefinedThing.call()</script>", "script error"),
    ],
)
def test_the_browser_check_sees_broken_pages(tmp_path, body, fault):
    page = tmp_path / "page.html"
    page.write_text("<!DOCTYPE html><html><head><title>t</title></head><body>%s</body></html>" % body)
    seen = browser_check.load(str(page), str(tmp_path))
    assert fault in repr(seen["broken"]) + repr(seen["errors"])


class Links(HTMLParser):
    def __init__(self):
        HTMLParser.__init__(self)
        self.tags = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))


def test_report_is_self_contained_and_shows_the_cleaning_counts(demo_report):
    path, tests, _, _ = demo_report
    with io.open(path, encoding="utf-8") as handle:
        text = handle.read()
    parser = Links()
    parser.feed(text)
    images = [attrs for tag, attrs in parser.tags if tag == "img"]
    assert images and all(a["src"].startswith("data:image/png;base64,") for a in images)
    assert not [tag for tag, attrs in parser.tags if tag in ("script", "link", "iframe", "object")]
    assert not [a for _, attrs in parser.tags for a in attrs.values() if a and "://" in a]
    test = tests[0][0]
    removed = test.cleaning.removed()
    for rule, count in removed.items():
        assert '<td class="l">removed: %s</td><td>%d</td>' % (rule.replace("_", " "), count) in text
    assert "<td>%d</td>" % test.result["BeforeCleanSamNum"] in text


def test_the_sweep_section_names_both_scales_and_the_seeds_blocks(demo_report):
    path, _, _, swept = demo_report
    with io.open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert "<th>sigma: robust std</th><th>noise (2nd differences)</th>" in text
    for s in swept.sensors:
        assert s.scale > s.noise > 0
        assert '<td class="l">%s</td><td>%.3g</td><td>%.3g</td>' % (s.sensor, s.scale, s.noise) in text
    assert "sensor's robust standard deviation of the clean test data" in text
    assert "2 consecutive blocks of %d test rows" % swept.block in text


def test_the_sweep_section_sets_the_aann_beside_the_pca(demo_report):
    path, _, _, swept = demo_report
    with io.open(path, encoding="utf-8") as handle:
        text = handle.read()
    section = text[text.index("<h2>4. Detectability</h2>") :]
    assert "<h3>AANN beside the PCA baseline</h3>" in section
    assert "<th>AANN at its limit</th><th>PCA at its limit</th>" in section
    for s in swept.sensors:
        for label, model in (("PCA SPE", "pca"), ("AANN T2", "aann")):
            cells = "".join("<td>%.3f</td>" % v.matched_fdr for v in s.views_of(model, label.split()[1]))
            assert '<td class="l">%s</td><td class="l">%s</td>%s' % (s.sensor, label, cells) in section
    assert html.e(swept.verdict()[0]) in section


def test_a_baseline_model_adds_its_rows(demo_report):
    _, tests, results, swept = demo_report
    test, summary = tests[0]
    baseline = copy.copy(test)
    baseline.label = "PCA baseline"
    text = html.render([(test, summary), (baseline, None)], results, swept)
    assert text.count('<tr class="baseline"><td class="l">PCA baseline</td>') == len(test.scenarios)


def test_report_without_studies_has_result_isolation_and_cleaning(demo_report, tmp_path):
    _, tests, _, _ = demo_report
    text = html.render(tests)
    assert "1. Result of the model test" in text and "5. Cleaning" in text
    assert "3. Time-ordered faults" not in text and "4. Detectability" not in text


def test_report_gives_the_points_units_and_descriptions_from_the_store(demo_report, tmp_path):
    _, tests, _, _ = demo_report
    points = tests[0][0].points
    store = str(tmp_path / "store.sqlite")
    conn = samples.open_writable(store)
    samples.write_tag_info(
        conn,
        {
            "QX7_40MAG20CT362": samples.TagInfo("degC", "bearing <temperature>", False),
            "QX7_40MAG20CE102": samples.TagInfo("MW", None, None),
            "ELSEWHERE": samples.TagInfo("bar", "not a point", None),
        },
    )
    conn.close()
    text = html.render(tests, tag_info=tasks.point_info(store, points))
    cells = '<tr><td class="l">%s</td><td class="l">%s</td><td class="l">%s</td></tr>'
    assert cells % ("QX7_40MAG20CT362", "degC", "bearing &lt;temperature&gt;") in text
    assert cells % ("QX7_40MAG20CE102", "MW", "") in text
    assert cells % ("QX7_40MAG20CT312", "", "") in text
    assert "ELSEWHERE" not in text
    # a store that describes none of the points, and one that is not there: no table
    other = str(tmp_path / "other.sqlite")
    conn = samples.open_writable(other)
    samples.write_tag_info(conn, {"ELSEWHERE": samples.TagInfo("bar", None, None)})
    conn.close()
    for path in (other, str(tmp_path / "missing.sqlite")):
        assert '<th class="l">unit</th>' not in html.render(tests, tag_info=tasks.point_info(path, points))


def test_the_model_section_shows_the_training_datas_cleaning(demo_report, demo_model):
    from quillfern_deploy.models.record import ModelRecord

    _, tests, _, _ = demo_report
    found = demo_model["provenance"]["cleaning"]
    text = html.render(tests, model=ModelRecord(demo_model))
    assert "6. The model's training data" in text
    assert "Cleaning kept %d of the %d grid rows" % (found["kept_rows"], found["grid_rows"]) in text
    for rule, count in found["removed"].items():
        assert '<td class="l">%s</td><td>%d</td>' % (rule, count) in text
    # a tag left out stands out; a record from before the diagnosis shows no section
    record = copy.deepcopy(demo_model)
    record["provenance"]["cleaning"]["left_out"] = [{"tag": "GONE", "counts": {"dead_zone": 900, "any": 900}}]
    record["provenance"]["cleaning"]["kept_with_every_tag"] = 3
    text = html.render(tests, model=ModelRecord(record))
    assert '<td class="l bad">GONE</td><td class="l bad">left out</td><td>900</td><td>900</td>' in text
    assert "(3 before the tags below were left out)" in text
    del record["provenance"]["cleaning"]
    text = html.render(tests, model=ModelRecord(record))
    assert "6. The model" in text and "Control limit" in text and "Cleaning kept" not in text
    del record["para"]["Model_info"]["limit"]
    assert "6. The model" not in html.render(tests, model=ModelRecord(record))


@pytest.mark.parametrize(
    "tail, shown, warned",
    [
        (25, ", 25 held-out rows beyond it)", False),
        (2, ", 2 held-out rows beyond it)", True),
        (1, ", 1 held-out row beyond it)", True),
        (10, ", 10 held-out rows beyond it)", False),
        ("absent", ")", False),  # a record from before the count
    ],
)
def test_the_model_section_shows_the_limit_with_its_band(demo_report, demo_model, tail, shown, warned):
    from quillfern_deploy.models.record import ModelRecord

    _, tests, _, _ = demo_report
    record = copy.deepcopy(demo_model)
    limit = record["para"]["Model_info"]["limit"]
    if tail == "absent":
        del limit["tail_rows"]
    else:
        limit["tail_rows"] = tail
    text = html.render(tests, model=ModelRecord(record))
    assert (
        "Control limit %.5g (95 %% band %.5g .. %.5g%s: percentile at level 0.99 on %d held-out rows."
        % (limit["value"], limit["band"][0], limit["band"][1], shown, limit["rows"])
    ) in text
    assert ('<p class="bad">Control limit at level 0.99 rests on %s held-out row' % tail in text) == warned
    assert text.count("rests on") == warned


def test_run_with_report_writes_every_file(demo_db, demo_model, tmp_path, monkeypatch, capsys):
    svc_module = transcription()
    monkeypatch.setattr(config, "STORE_PATH", demo_db)
    with tasks.cleaning_service(demo_db):
        code = tasks.evaluate(
            svc_module, runner.example_request(), str(tmp_path / "out"), 0, False, str(tmp_path / "r" / "report.html")
        )
    out = capsys.readouterr().out
    assert code == 0
    assert "isolated right" in out and "summary: 6 scenarios" in out
    for name in ("result.json", "rates.png", "isolation.json", "scenarios.json", "sweep.json"):
        assert (tmp_path / "out" / name).stat().st_size > 0
    assert "6. The model's training data" in (tmp_path / "r" / "report.html").read_text()
    assert "bias step on QX7_40MAG20CT362" in out  # no scenario file: a step per point


@pytest.mark.parametrize("required, outcome", [("1", pytest.fail.Exception), ("", pytest.skip.Exception)])
def test_a_missing_browser_fails_where_one_is_required(monkeypatch, required, outcome):
    monkeypatch.setattr(browser_check.shutil, "which", lambda name: None)
    monkeypatch.setenv(browser_check.REQUIRE, required)
    with pytest.raises(outcome):
        browser_check.browser()


def test_run_command_with_report(plant_service, tmp_path, capsys):
    pytest.importorskip("quillfern_evaluate")
    from quillfern_deploy import cli

    request = tmp_path / "request.json"
    request.write_text(json.dumps(runner.example_request()))
    scenarios = tmp_path / "scenarios.json"
    scenarios.write_text(
        json.dumps({"scenarios": [{"kind": "stuck", "sensor": "QX7_40MAG20AN002GT", "start": 100, "rows": 50}]})
    )
    report = tmp_path / "report.html"
    code = cli.main(
        ["run", str(request), "--out", "", "--no-progress", "--report", str(report), "--scenarios", str(scenarios)]
    )
    out = capsys.readouterr().out
    assert code == 0 and report.stat().st_size > 0
    assert "stuck on QX7_40MAG20AN002GT" in out and "wrote %s" % report in out
    # the sweep of run --report scores the stored model's baseline too
    assert "AANN beside the PCA baseline" in out and "the same by the PCA baseline: CT362 " in out
    assert "<h3>AANN beside the PCA baseline</h3>" in report.read_text()
