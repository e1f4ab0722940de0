"""The HTML report of a model test: built from a real run on the demo model,
opened in headless Chromium (every image must load, no script may fail),
self-contained, with a baseline model's rows when there is one."""

import copy
import json
import random
from html.parser import HTMLParser

import numpy as np
import pytest

import config
import browser_check
from deploy_helpers import evaluate_and_print
from quillfern_deploy import demo_data, tasks
from quillfern_deploy.cleaning import samples
from quillfern_deploy.evaluation import isolation, runner, sweep, testdata, timeline
from quillfern_deploy.errors import UserError
from quillfern_deploy.evaluation.records import ModelTestRequest
from quillfern_deploy.models.record import ModelRecord
from quillfern_deploy.report import html, plant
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
    info = tasks.point_info(demo_db, test.points)
    html.write(
        path, html.ReportPage(tests, results, swept, tag_info=info, model=ModelRecord(demo_model), store_path=demo_db)
    )
    return path, tests, results, swept


def test_report_renders_in_chromium_with_every_image_loaded(demo_report, tmp_path):
    path, tests, results, swept = demo_report
    seen = browser_check.load(path, str(tmp_path))
    assert seen["errors"] == [] and seen["broken"] == []
    # the contents list and every section it links to
    with open(path, encoding="utf-8") as handle:
        sections = handle.read().count("<h2 id=")
    assert seen["unresolved"] == [] and seen["links"] == 1 + sections == 1 + 7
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
    with open(path, encoding="utf-8") as handle:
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
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert "<th>sigma: robust std</th><th>noise (2nd differences)</th>" in text
    for s in swept.sensors:
        assert s.scale > s.noise > 0
        info = demo_data.TAG_INFO[s.sensor]
        shown = "%s %s (%s)" % (s.sensor, info.description, info.unit)  # the demo store describes its tags
        assert '<td class="l">%s</td><td>%.3g</td><td>%.3g</td>' % (shown, s.scale, s.noise) in text
    assert "sensor's robust standard deviation of the clean test data" in text
    assert "2 consecutive blocks of %d test rows" % swept.block in text


def test_the_sweep_section_sets_the_aann_beside_the_pca(demo_report):
    path, _, _, swept = demo_report
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    section = text[text.index("Detectability</h2>") :]  # numbered in page order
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
    text = html.render(html.ReportPage([(test, summary), (baseline, None)], results, swept))
    assert text.count('<tr class="baseline"><td class="l">PCA baseline</td>') == len(test.scenarios)


def test_report_without_studies_has_result_isolation_and_cleaning(demo_report, tmp_path):
    _, tests, _, _ = demo_report
    text = html.render(html.ReportPage(tests))
    assert ">2. Result of the model test</h2>" in text and ">4. Cleaning</h2>" in text
    assert "Time-ordered faults" not in text and "Detectability" not in text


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
    text = html.render(html.ReportPage(tests, tag_info=tasks.point_info(store, points)))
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
        assert '<th class="l">unit</th>' not in html.render(
            html.ReportPage(tests, tag_info=tasks.point_info(path, points))
        )


def test_the_model_section_shows_the_training_datas_cleaning(demo_report, demo_model):
    from quillfern_deploy.models.record import ModelRecord

    _, tests, _, _ = demo_report
    found = demo_model["provenance"]["cleaning"]
    text = html.render(html.ReportPage(tests, model=ModelRecord(demo_model)))
    assert "The model's training data</h2>" in text
    assert "Cleaning kept %d of the %d grid rows" % (found["kept_rows"], found["grid_rows"]) in text
    for rule, count in found["removed"].items():
        assert '<td class="l">%s</td><td>%d</td>' % (rule, count) in text
    # a tag left out stands out; a record from before the diagnosis shows no section
    record = copy.deepcopy(demo_model)
    record["provenance"]["cleaning"]["left_out"] = [{"tag": "GONE", "counts": {"dead_zone": 900, "any": 900}}]
    record["provenance"]["cleaning"]["kept_with_every_tag"] = 3
    text = html.render(html.ReportPage(tests, model=ModelRecord(record)))
    assert '<td class="l bad">GONE</td><td class="l bad">left out</td><td>900</td><td>900</td>' in text
    assert "(3 before the tags below were left out)" in text
    del record["provenance"]["cleaning"]
    text = html.render(html.ReportPage(tests, model=ModelRecord(record)))
    assert "Control limit" in text and "training data</h2>" not in text and "Cleaning kept" not in text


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
    text = html.render(html.ReportPage(tests, model=ModelRecord(record)))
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
        code = evaluate_and_print(
            svc_module,
            runner.example_request(),
            out_dir=str(tmp_path / "out"),
            seed=0,
            progress=False,
            report_path=str(tmp_path / "r" / "report.html"),
        )
    out = capsys.readouterr().out
    assert code == 0
    assert "isolated right" in out and "summary: 6 scenarios" in out
    for name in ("result.json", "rates.png", "isolation.json", "scenarios.json", "sweep.json"):
        assert (tmp_path / "out" / name).stat().st_size > 0
    page = (tmp_path / "r" / "report.html").read_text()
    assert "The model's training data</h2>" in page
    assert '<td class="l field">model store</td><td class="l">%s</td>' % demo_db in page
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


def _field(name, value):
    return '<td class="l field">%s</td><td class="l">%s</td>' % (name, value)


def _without(*path):
    def change(record):
        entry = record
        for key in path[:-1]:
            entry = entry[key]
        del entry[path[-1]]

    return change


def _without_alpha(record):
    del record["provenance"]["alpha"]
    del record["para"]["Model_info"]["convergence"]["alpha"]


@pytest.mark.parametrize(
    "change, fields",
    [
        (
            None,
            [
                ("training periods", "2020-08-01 00:00:00 to 2020-08-28 23:59:00"),
                ("sampling interval", "5 min"),
                ("limit set on", "held-out rows (time-ordered tail of the training data)"),
            ],
        ),
        (
            _without("provenance"),
            [
                ("training rows", "-"),
                ("sampling interval", "-"),
                ("software when trained", "-"),
                ("trained", "-, seed -"),
            ],
        ),
        (_without("para", "Model_info", "limit"), [("limit set on", "-")]),
        (_without("para", "Model_info", "layers"), [("network", "-")]),
        (_without_alpha, [("weight decay (alpha)", "-")]),
        (_without("para", "Baseline_info"), [("PCA baseline", "-")]),
        (_without("provenance", "cleaning"), [("cleaning of the training data", "-")]),
    ],
    ids=["full", "no provenance", "no limit entry", "no layers", "no alpha", "no baseline", "no cleaning"],
)
def test_the_model_section_reads_what_the_record_has(demo_report, demo_model, change, fields):
    _, tests, _, _ = demo_report
    record = copy.deepcopy(demo_model)
    if change is not None:
        change(record)
    text = html.render(html.ReportPage(tests, model=ModelRecord(record), store_path="/plant/store.sqlite"))
    assert _field("model", "1274, version %s" % tests[0][0].request.version) in text
    assert _field("model store", "/plant/store.sqlite") in text
    for name, value in fields:
        assert _field(name, value) in text
    if change is None:
        prov = demo_model["provenance"]
        versions = ", ".join("%s %s" % kv for kv in prov["libraries"].items())
        assert _field("software when trained", versions) in text
        held = "%d (%d fitted, %d held out" % (prov["rows"], prov["fit_rows"], prov["holdout_rows"])
        assert _field("training rows", held)[: -len("</td>")] in text
        chosen = "%g, the lowest held-out loss among" % prov["alpha"]
        assert _field("weight decay (alpha)", chosen)[: -len("</td>")] in text
        assert "layers %s;" % "-".join(str(w) for w in prov["layers"]) in text


@pytest.mark.parametrize(
    "store, shown",
    [
        ("postgresql://user:SECRET@host/db", "postgresql://user@host/db"),
        ("postgresql://user@host/db?password=SECRET&sslmode=require", "postgresql://user@host/db?sslmode=require"),
        ("/plant/store.sqlite", "/plant/store.sqlite"),
    ],
)
def test_the_model_store_is_shown_without_its_password(demo_report, demo_model, tmp_path, store, shown):
    _, tests, _, _ = demo_report
    path = html.write(
        str(tmp_path / "report.html"), html.ReportPage(tests, model=ModelRecord(demo_model), store_path=store)
    )
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    assert "SECRET" not in text
    assert _field("model store", shown) in text


def test_hostile_names_reach_the_page_as_text(demo_report):
    _, tests, _, _ = demo_report
    test, summary = tests[0]
    hostile = copy.copy(test)
    hostile.label = '<script>alert("x")</script>'
    info = {"QX7_40MAG20CT362": samples.TagInfo("<b>degC</b>", "<img src=x onerror=alert(1)>", None)}
    text = html.render(html.ReportPage([(test, summary), (hostile, None)], tag_info=info))
    parser = Links()
    parser.feed(text)
    assert not [tag for tag, attrs in parser.tags if tag == "script" or "onerror" in attrs]
    assert "<script" not in text and "onerror=alert(1)>" not in text and "<b>degC" not in text
    assert "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;" in text
    assert "&lt;img src=x onerror=alert(1)&gt;" in text


def test_the_model_section_of_a_record_the_store_cannot_give(demo_report):
    _, tests, _, _ = demo_report
    text = html.render(html.ReportPage(tests))
    assert _field("model store", "-") in text and "not readable from the store" in text


@pytest.mark.parametrize(
    "far, interval_ms, expected",
    [
        (0.023, 300000, 6.624),  # 288 samples a day
        (0.01, 60000, 14.4),
        (0.0, 300000, 0.0),
        (0.5, 3600000, 12.0),
        (None, 300000, None),
        (0.02, None, None),
        (0.02, 0, None),
        (float("nan"), 300000, None),
    ],
)
def test_false_alarms_a_day(far, interval_ms, expected):
    got = plant.per_day(far, interval_ms)
    assert got == (None if expected is None else pytest.approx(expected))


def test_false_alarms_a_day_shown_with_one_decimal():
    assert plant.per_day_text(0.023, 300000) == "6.6"
    assert plant.per_day_text(None, 300000) == "-"


@pytest.mark.parametrize(
    "request_interval, record_interval, expected",
    [
        (300000, 60000, (300000, "the request's sampling interval")),
        (None, 60000, (60000, "the training data's sampling interval in the model record")),
        (None, None, (None, None)),
        (0, None, (None, None)),
    ],
)
def test_the_sampling_interval_false_alarms_are_counted_at(request_interval, record_interval, expected):
    data = {"points": "A"}
    if request_interval is not None:
        data["interval"] = request_interval
    request = ModelTestRequest({"Model_id": "1", "version": "v", "Test_Data": data})
    record = ModelRecord({"provenance": {"interval_ms": record_interval}} if record_interval else {})
    assert plant.interval(request, record) == expected


def _cells(text, first):
    """The cells of the table row whose first cell is ``first``."""
    import re

    for row in re.findall(r"<tr[^>]*>(.*?)</tr>", text, re.S):
        cells = re.findall(r"<td[^>]*>(.*?)</td>", row)
        if cells and cells[0] == first:
            yield cells


def test_result_rows_give_units_sigma_and_false_alarms_a_day(demo_report, demo_model):
    _, tests, _, swept = demo_report
    test = tests[0][0]
    info = {"QX7_40MAG20CT362": samples.TagInfo("degC", "bearing temperature", None)}
    record = ModelRecord(demo_model)
    scale = dict((s.sensor, s.scale) for s in swept.sensors)
    stds = dict(zip(record.points, record.model_info["Train_X_std"]))
    rows = html.tables.rows(test.outcome, test.request)
    for sweep_run, sigma in ((swept, scale), (None, stds)):
        text = html.render(html.ReportPage(tests, sweep=sweep_run, tag_info=info, model=record))
        found = [c for c in _cells(text, "AANN")]
        assert len(found) == len(rows)
        for cells, (_n, point, amp, _fdr, far, _) in zip(found, rows):
            described = point == "QX7_40MAG20CT362"
            assert cells[2] == ("CT362 bearing temperature (degC)" if described else html.tables.short(point))
            assert cells[3] == "%.2f%s" % (amp, " degC" if described else "")
            assert cells[4] == "%.2f" % (amp / sigma[point])
            assert cells[7] == "%.1f" % (far * 288)
    # a model without a record and no sweep: no sigma to give
    text = html.render(html.ReportPage(tests))
    assert all(c[4] == "-" for c in _cells(text, "AANN"))
    assert "Sizes in sigma: not known" in text


@pytest.mark.parametrize(
    "first, shown",
    [
        ("QX7_40MAG20CT362 bearing &lt;temperature&gt; (degC)", "isolation per faulted sensor"),
        ("bearing temperature offset", "time-ordered scenario"),
        ("QX7_40MAG20CE102 (MW)", "a unit without a description"),
        ("QX7_40MAG20CT312", "a tag the store does not describe"),
    ],
)
def test_tags_carry_their_description_and_unit(demo_report, first, shown):
    _, tests, results, swept = demo_report
    info = {
        "QX7_40MAG20CT362": samples.TagInfo("degC", "bearing <temperature>", None),
        "QX7_40MAG20CE102": samples.TagInfo("MW", None, None),
    }
    text = html.render(html.ReportPage(tests, results, swept, tag_info=info))
    rows = list(_cells(text, first))
    assert rows, shown
    if first == "bearing temperature offset":
        assert rows[0][2] == "CT362 bearing &lt;temperature&gt; (degC)" and rows[0][6] == "degC"
    # the sweep's tables label their sensors too
    assert text.count('<td class="l">QX7_40MAG20CT362 bearing &lt;temperature&gt; (degC)</td>') >= 3


@pytest.mark.parametrize(
    "fdr, far, criteria, passed, reasons",
    [
        (0.95, 0.005, plant.DEFAULT_ACCEPTANCE, True, []),
        (0.9, 0.01, plant.DEFAULT_ACCEPTANCE, True, []),  # both bounds belong to the pass
        (0.899, 0.005, plant.DEFAULT_ACCEPTANCE, False, ["FDR 0.899 below 0.9"]),
        (0.95, 0.023, plant.DEFAULT_ACCEPTANCE, False, ["FAR 0.023 above 1 %"]),
        (0.5, 0.5, plant.DEFAULT_ACCEPTANCE, False, ["FDR 0.500 below 0.9", "FAR 0.500 above 1 %"]),
        (0.8, 0.04, plant.Acceptance(0.8, 0.05), True, []),
        ("-", 0.005, plant.DEFAULT_ACCEPTANCE, False, ["FDR - below 0.9"]),  # a scenario without a rate
    ],
)
def test_a_scenario_against_the_acceptance_criteria(fdr, far, criteria, passed, reasons):
    assert plant.judge(fdr, far, criteria) == (passed, reasons)


@pytest.mark.parametrize(
    "fdr, far, expected",
    [
        (None, None, plant.Acceptance(0.9, 0.01)),
        ("0.95", "0.02", plant.Acceptance(0.95, 0.02)),
        ("1", "0", plant.Acceptance(1.0, 0.0)),
        ("90", None, "--accept-fdr 90: give a share above 0 and up to 1, like 0.9 (90 %)"),
        ("0", None, "--accept-fdr 0: give a share above 0"),
        ("nan", None, "--accept-fdr nan:"),
        (None, "1", "--accept-far 1: give a share from 0 and below 1, like 0.01 (1 %)"),
        (None, "-0.1", "--accept-far -0.1:"),
        (None, "1%", "--accept-far 1%:"),
    ],
)
def test_acceptance_criteria_are_shares(fdr, far, expected):
    if isinstance(expected, plant.Acceptance):
        assert plant.acceptance(fdr, far) == expected
        return
    with pytest.raises(UserError) as caught:
        plant.acceptance(fdr, far)
    assert str(caught.value).startswith(expected) and "\n" not in str(caught.value)


@pytest.mark.parametrize(
    "criteria", [plant.DEFAULT_ACCEPTANCE, plant.Acceptance(0.5, 0.05), plant.Acceptance(1.0, 0.0)]
)
def test_the_verdict_box_lists_which_scenarios_pass(demo_report, criteria):
    _, tests, _, _ = demo_report
    test = tests[0][0]
    text = html.render(html.ReportPage(tests, acceptance=criteria))
    rows = html.tables.rows(test.outcome, test.request)
    passing = [n for n, _, _, fdr, far, _ in rows if fdr >= criteria.fdr and far <= criteria.far]
    box = text[text.index('<div class="verdict"') : text.index("</div>", text.index('<div class="verdict"'))]
    assert (
        "%d of %d scenarios meet the acceptance criteria, FDR &ge; %g at FAR &le; %s"
        % (
            len(passing),
            len(rows),
            criteria.fdr,
            plant.percent(criteria.far),
        )
        in box
    )
    assert box.count('<td class="l ok">pass</td>') == len(passing)
    assert box.count('<td class="l bad">fail: ') == len(rows) - len(passing)
    assert ("not accepted" in box) == (len(passing) < len(rows))


def test_contents_links_resolve_to_numbered_sections(demo_report):
    import re

    path, _, _, _ = demo_report
    with open(path, encoding="utf-8") as handle:
        text = handle.read()
    parser = Links()
    parser.feed(text)
    ids = [attrs["id"] for _, attrs in parser.tags if "id" in attrs]
    links = [attrs["href"][1:] for tag, attrs in parser.tags if tag == "a" and attrs.get("href", "").startswith("#")]
    assert len(ids) == len(set(ids))
    assert links and set(links) <= set(ids)
    numbers = [int(n) for n in re.findall(r'<h2 id="[^"]+">(\d+)\. ', text)]
    assert numbers == list(range(1, len(links)))  # every section but the verdict box
    assert text.index('<nav class="contents">') < text.index('id="verdict"') < text.index("<h2")


@pytest.mark.parametrize(
    "parts, anchors",
    [
        ([("a", {}), ("gone", None), ("b", {}), ("a", {})], ["a", "b", "a-2"]),
        ([("verdict", {})], ["verdict-2"]),  # the box's anchor is taken
    ],
)
def test_sections_take_anchors_in_page_order(parts, anchors):
    titles = {"a": "A", "b": "B", "gone": "Gone", "verdict": "Verdict"}
    found = html.sections(parts, titles)
    assert [s.anchor for s in found] == anchors
    assert [s.title for s in found] == [titles[kind] for kind, view in parts if view is not None]


@pytest.mark.parametrize("cores", [1, 3])
def test_charts_drawn_in_workers_are_the_charts_drawn_here(demo_report, monkeypatch, cores):
    from quillfern_deploy.models import network
    from quillfern_deploy.report import charts, markup

    results = list(demo_report[2]) * 3  # enough charts for three workers
    monkeypatch.setattr(network, "available_cores", lambda: cores)
    drawn = html._Drawing().each("timeline", results)
    assert drawn == [markup.data_uri(charts.timeline(r)) for r in results]
