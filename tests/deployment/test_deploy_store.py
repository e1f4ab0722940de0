"""Model store and sample store against a real SQLite file and a real PostgreSQL server."""

import os
import sqlite3

import pytest

import numpy as np

import PCA_Test
from deploy_fixtures import any_store, postgres, store  # noqa: F401 (fixtures)
from quillfern_deploy import db, timestamps
from quillfern_deploy.cleaning import samples


def record(tag="A", sigma=0.5):
    return {
        "pointInfo": [{"name": tag, "lock": 0}, {"name": "B", "lock": 1}],
        "trainTime": [{"st": "2020-08-01 00:00:00", "et": "2020-08-28 23:59:00"}],
        "para": {
            "Model_info": {
                "v1": [[0.1], [0.2]],
                "v2": [[0.3, 0.4]],
                "w1": [0.0],
                "w2": [0.0, 0.1],
                "sigma": sigma,
                "mindata": [0, 0],
                "maxdata": [1, 1],
                "Train_X_mean": [0.5, 0.5],
                "Train_X_std": [0.1, 0.1],
            }
        },
    }


def test_versions_are_kept_apart(any_store):
    PCA_Test.save_model("1274", "v-test", record("T"))
    PCA_Test.save_model("1274", "v2", record("V2"))
    PCA_Test.save_model("99", "v-test", record("OTHER"))

    assert PCA_Test.get_model_by_ID("1274") == record("T")
    assert PCA_Test.get_model_by_id_and_version("1274", "v2") == record("V2")
    assert PCA_Test.get_model_by_id_and_version("1274", "v-test") == record("T")
    assert PCA_Test.get_model_by_ID("99")["pointInfo"][0]["name"] == "OTHER"
    assert [(m, v) for m, v, _ in PCA_Test.list_models()] == [("1274", "v-test"), ("1274", "v2"), ("99", "v-test")]


def test_saving_again_replaces_and_lookups_return_fresh_copies(any_store):
    PCA_Test.save_model("1274", "v-test", record(sigma=0.5))
    PCA_Test.save_model("1274", "v-test", record(sigma=0.7))
    first = PCA_Test.get_model_by_ID("1274")
    assert first["para"]["Model_info"]["sigma"] == 0.7
    first["pointInfo"].clear()
    assert len(PCA_Test.get_model_by_ID("1274")["pointInfo"]) == 2


def test_integer_id_finds_the_text_id(any_store):
    PCA_Test.save_model("1274", "v-test", record())
    assert PCA_Test.get_model_by_ID(1274) == record()


@pytest.mark.parametrize(
    "model_id, version",
    [
        ("1275", "v-test"),  # other id
        ("1274", "V-TEST"),  # versions are case-sensitive
        ("1274", "v-test "),  # and not trimmed
        ("1274' OR '1'='1", "v-test"),  # quotes are data, not SQL
    ],
)
def test_missing_model_raises_lookup_error_naming_id_and_version(any_store, model_id, version):
    PCA_Test.save_model("1274", "v-test", record())
    with pytest.raises(LookupError) as info:
        PCA_Test.get_model_by_id_and_version(model_id, version)
    assert repr(model_id) in str(info.value) and repr(version) in str(info.value)


def test_lookup_without_store_file_raises_and_creates_nothing(store):
    with pytest.raises(LookupError) as info:
        PCA_Test.get_model_by_ID("1274")
    assert "'1274'" in str(info.value) and "'v-test'" in str(info.value)
    assert not os.path.exists(store)
    assert PCA_Test.list_models() == []


def test_store_without_models_table(any_store):
    if not any_store.startswith("postgresql://"):
        sqlite3.connect(any_store).close()
    with pytest.raises(LookupError) as info:
        PCA_Test.get_model_by_ID("1274")
    assert "not found in store" in str(info.value)
    assert PCA_Test.list_models() == []


def test_store_path_is_read_at_each_call(tmp_path, monkeypatch):
    import config

    first, second = str(tmp_path / "a.sqlite"), str(tmp_path / "b.sqlite")
    monkeypatch.setattr(config, "STORE_PATH", first)
    PCA_Test.save_model("1", "v-test", record("FIRST"))
    monkeypatch.setattr(config, "STORE_PATH", second)
    with pytest.raises(LookupError):
        PCA_Test.get_model_by_ID("1")
    PCA_Test.save_model("1", "v-test", record("SECOND"))
    assert PCA_Test.get_model_by_ID("1")["pointInfo"][0]["name"] == "SECOND"
    assert os.path.exists(first) and os.path.exists(second)


@pytest.mark.parametrize(
    "bad, fault",
    [
        ({"pointInfo": [], "para": {"Model_info": {}}}, "trainTime"),
        ({"pointInfo": [], "trainTime": [], "para": {}}, "Model_info"),
        (dict(record(), para={"Model_info": {"v1": []}}), "sigma"),
        ([1, 2], "mapping"),
    ],
)
def test_save_rejects_records_the_evaluation_cannot_read(any_store, bad, fault):
    with pytest.raises(ValueError) as info:
        PCA_Test.save_model("1", "v-test", bad)
    assert fault in str(info.value)
    assert PCA_Test.list_models() == []


def test_save_rejects_values_json_cannot_hold(any_store):
    bad = record()
    bad["para"]["Model_info"]["sigma"] = float("nan")
    with pytest.raises(ValueError):
        PCA_Test.save_model("1", "v-test", bad)


@pytest.mark.parametrize("model_id", [None, 1.5, True, ["1274"]])
def test_ids_must_be_text_or_integers(store, model_id):
    with pytest.raises(TypeError):
        PCA_Test.get_model_by_ID(model_id)


# --- the sample store: chunks, and the one-row-a-sample layout of earlier versions ---

DAY_S = 86400
WEEK_S = samples.CHUNK_SECONDS
T0 = 1596240000  # 2020-08-01 00:00:00

# as earlier versions made the table and wrote it, one row a sample
OLD_SCHEMA = """
CREATE TABLE IF NOT EXISTS samples (
    tag   TEXT NOT NULL,
    time  TEXT NOT NULL,
    value REAL,
    PRIMARY KEY (tag, time)
) WITHOUT ROWID
"""


def text(second):
    return timestamps.format_time(timestamps.from_seconds(second))


def old_layout_store(target, rows):
    """A store as the one-row-a-sample writer left it: ``rows`` of
    ``(tag, seconds, value)``, a later row of a key replacing an earlier."""
    conn = db.connect_writable(target)
    try:
        db.create(conn, OLD_SCHEMA, samples.TAGS_SCHEMA)
        with conn:
            conn.executemany(
                db.dialect(conn).upsert("samples", ("tag", "time", "value"), ("tag", "time")),
                [(tag, text(s), None if v != v else v) for tag, s, v in rows],
            )
    finally:
        conn.close()
    return target


def new_layout_store(target, rows):
    conn = samples.open_writable(target)
    try:
        samples.write_many(conn, [r[0] for r in rows], [text(r[1]) for r in rows], [r[2] for r in rows])
    finally:
        conn.close()
    return target


def expected(*writes):
    """``{tag: {seconds: value}}`` after ``writes`` (lists of rows) in turn."""
    out = {}
    for rows in writes:
        for tag, s, v in rows:
            out.setdefault(tag, {})[s] = None if v != v else v
    return out


def contents(target):
    conn = samples.open_readonly(target)
    try:
        out = {}
        for tag, t, v in samples.all_samples(conn):
            out.setdefault(tag, {})[timestamps.to_seconds(timestamps.parse_time(t))] = v
        return out
    finally:
        conn.close()


# three tags over three weeks, every 6 hours; a missing value in each tag
ROWS = [
    (tag, T0 + k * 6 * 3600 + j, float("nan") if k == 5 else float(k + 10 * j))
    for j, tag in enumerate(["B", "A", "A_"])
    for k in range(4 * 21)
]


def readings(target):
    """What every reader of the samples says of ``target``."""
    conn = samples.open_readonly(target)
    try:
        series = samples.read_series(
            conn, "A", timestamps.from_seconds(T0 + 3 * DAY_S), timestamps.from_seconds(T0 + 10 * DAY_S)
        )
        copy = samples.SampleCopy(target, 10**9)
        copy.refresh(None, conn)
        assert copy.fill(None, conn)
        return {
            "tags": samples.all_tags(conn),
            "count": (samples.count_samples(conn), samples.count_samples(conn, "A")),
            "spans": samples.tag_spans(conn, ["A", "B", "Z"]),
            "known": samples.unknown_tags(conn, ["Z", "A", "B", "Z"]),
            "series": (series[0].tolist(), np.nan_to_num(series[1], nan=-1.0).tolist()),
            "head": samples.first_seconds(conn, "B", 30).tolist(),
            "after": samples.first_after(conn, "A_", timestamps.from_seconds(T0 + 8 * DAY_S + 1)),
            "copy": dict((t, (s.tolist(), np.nan_to_num(v, nan=-1.0).tolist())) for t, (s, v) in copy.tags.items()),
            "all": samples.all_samples(conn),
        }
    finally:
        conn.close()


def test_a_store_of_the_earlier_layout_reads_as_the_same_samples_in_chunks(any_store, tmp_path):
    old = old_layout_store(any_store, ROWS)
    new = new_layout_store(str(tmp_path / "chunks.sqlite"), ROWS)
    got = readings(old)
    assert got == readings(new)
    assert got["count"] == (len(ROWS), len(ROWS) // 3) and got["known"] == ["Z"]
    assert got["spans"]["A"] == (text(T0 + 1), text(T0 + 1 + 83 * 6 * 3600))
    assert got["after"] == text(T0 + 2 + 32 * 6 * 3600)  # A_ is 2 s past each 6 h: 8 days and 2 s
    assert got["all"][5] == ("A", text(T0 + 1 + 5 * 6 * 3600), None)  # a missing value stays one


def shifted(rows, value):
    return [(tag, s, value) for tag, s, _ in rows]


# rows of tag A written again over the earlier ones: within one chunk, across
# a chunk's end, and a key twice in one write (the last one wins)
A = [r for r in ROWS if r[0] == "A"]
ACROSS = T0 // WEEK_S * WEEK_S + WEEK_S  # where a chunk ends and the next begins
REWRITES = [
    pytest.param(shifted(A[10:14], 99.0), id="within a chunk"),
    pytest.param([("A", ACROSS - 1, 1.0), ("A", ACROSS, 2.0), ("A", ACROSS + 7, float("nan"))], id="across chunks"),
    pytest.param([("A", ACROSS, 5.0), ("A", T0 + 1, 6.0), ("A", ACROSS, 7.0), ("A", T0 + 1, 8.0)], id="key twice"),
    pytest.param(shifted(A, None), id="every sample missing"),
]


@pytest.mark.parametrize("rewrite", REWRITES)
@pytest.mark.parametrize("layout", ["chunks", "earlier rows"])
def test_the_last_value_wins_and_writing_again_changes_nothing(any_store, layout, rewrite):
    (new_layout_store if layout == "chunks" else old_layout_store)(any_store, ROWS)
    for _ in range(2):  # a second import of the same file is the first one again
        new_layout_store(any_store, rewrite)
        assert contents(any_store) == expected(ROWS, rewrite)
    conn = samples.open_readonly(any_store)
    try:
        assert samples.count_samples(conn) == sum(len(v) for v in expected(ROWS, rewrite).values())
    finally:
        conn.close()


def test_a_write_moves_the_earlier_rows_of_the_spans_it_touches_into_chunks(tmp_path):
    path = old_layout_store(str(tmp_path / "old.sqlite"), ROWS)
    new_layout_store(path, [("A", T0 + 1, 42.0)])
    conn = sqlite3.connect(path)
    try:
        left = conn.execute("SELECT tag, MIN(time) FROM samples GROUP BY tag ORDER BY tag").fetchall()
    finally:
        conn.close()
    # A's first week went into its chunk; the rest of A and the other tags stay rows
    first_week_end = T0 // WEEK_S * WEEK_S + WEEK_S
    assert left[0] == ("A", min(text(s) for t, s, _ in ROWS if t == "A" and s >= first_week_end))
    assert [t for t, _ in left] == ["A", "A_", "B"]
    assert contents(path) == expected(ROWS, [("A", T0 + 1, 42.0)])


@pytest.mark.parametrize("bad", [["2020-01-01 00:00:00", "not a time"], ["2020-01-01 00:00:00", None]])
def test_a_time_that_is_not_one_is_refused_naming_it_and_nothing_is_written(store, bad):
    conn = samples.open_writable(store)
    try:
        with pytest.raises(ValueError, match=r"tag 'T' %r" % (bad[1],)):
            samples.write_many(conn, ["T", "T"], bad, [1.0, 2.0])
        assert samples.count_samples(conn) == 0
    finally:
        conn.close()
