"""Model store against a real SQLite file and a real PostgreSQL server."""

import os
import sqlite3

import pytest

import PCA_Test
from deploy_fixtures import any_store, postgres, store  # noqa: F401 (fixtures)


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
