"""Trainer: cleaned training data from SQLite, the fitted record, the store."""

import numpy as np
import pytest

from quillfern_deploy import settings

import PCA_Test
from deploy_helpers import plant, write_db
from quillfern_deploy.models import network, trainer
from quillfern_deploy.cleaning import rules as cleaning
from deploy_fixtures import store, small_model  # noqa: F401 (fixtures)


def test_control_limit_is_the_99th_percentile_of_held_out_spe_only():
    from AANN_SF_SBSRB import scale, spe_of

    rng = np.random.RandomState(7)
    # the held-out tail is noisier than the fitting rows: a limit taken from
    # the fitted rows would sit far below the tail's 99th percentile
    x = np.vstack([plant(900, rng, noise=0.01), plant(300, rng, noise=0.03)])
    info = trainer.fit_aann(x, hidden=1, seed=0, restarts=1)
    fit_x, held_x = x[:900], x[900:]
    net = (info["v1"], info["v2"], info["w1"], info["w2"])
    held = spe_of(scale(held_x, info["mindata"], info["maxdata"]), *net)
    fitted = spe_of(scale(fit_x, info["mindata"], info["maxdata"]), *net)
    assert info["sigma"] == pytest.approx(np.percentile(held, 99.0), rel=1e-12)
    assert info["sigma"] > 2 * np.percentile(fitted, 99.0)
    assert np.allclose(info["mindata"], fit_x.min(axis=0)) and np.allclose(info["maxdata"], fit_x.max(axis=0))
    assert np.allclose(info["Train_X_mean"], fit_x.mean(axis=0))
    assert np.allclose(info["Train_X_std"], fit_x.std(axis=0))
    limit = info["limit"]
    assert limit["method"] == "percentile" and limit["level"] == 0.99 and limit["rows"] == 300
    assert limit["band"][0] <= info["sigma"] <= limit["band"][1]
    conv = info["convergence"]
    assert (conv["fit_rows"], conv["holdout_rows"]) == (900, 300)
    assert conv["iterations"] >= 1 and conv["final_loss"] > 0 and conv["validation_loss"] > 0


def test_default_network_is_a_kramer_network_sized_from_the_sensor_count():
    rng = np.random.RandomState(3)
    x = np.column_stack([plant(600, rng), plant(600, rng)[:, :2]])  # six sensors
    info = trainer.fit_aann(x, seed=0, restarts=1, max_iter=50)
    assert info["layers"] == [6, 12, 2, 12, 6] and info["convergence"]["bottleneck_variance"] is None
    assert np.array(info["v1"]).shape == (3, 12, 12) and np.array(info["w1"]).shape == (3, 12)
    assert np.array(info["v2"]).shape == (12, 6) and np.array(info["w2"]).shape == (6,)
    info = trainer.fit_aann(x, hidden=3, mapping=8, seed=0, restarts=1, max_iter=50)
    assert info["layers"] == [6, 8, 3, 8, 6] and info["convergence"]["bottleneck_variance"] is None
    info = trainer.fit_aann(x, layers=(2,), seed=0, restarts=1, max_iter=50)
    assert info["layers"] == [6, 2, 6] and np.array(info["v1"]).shape == (6, 2)
    # the bottleneck from the data, asked for
    info = trainer.fit_aann(x, seed=0, restarts=1, max_iter=50, bottleneck_variance=0.999)
    fit_x = x[: trainer.split_rows(600)]
    width = trainer.bottleneck_width(network.scale(fit_x, fit_x.min(axis=0), fit_x.max(axis=0)))
    assert 2 <= width <= 5  # no narrower than P // 3, narrower than P
    assert info["layers"] == [6, 12, width, 12, 6] and info["convergence"]["bottleneck_variance"] == 0.999


def _factors(n, count, p, noise, rng):
    # p sensors mixing ``count`` independent drivers along orthonormal directions
    # (each driver an equal share of the variance), with a little noise each
    directions = np.linalg.qr(rng.normal(size=(p, count)))[0].T
    return rng.normal(size=(n, count)).dot(directions) + rng.normal(0.0, noise, (n, p))


@pytest.mark.parametrize(
    "count, p, noise, variance, expected",
    [
        (5, 12, 1e-4, 0.999, 5),  # the drivers' directions, not the noise's
        (1, 12, 1e-4, 0.999, 4),  # never narrower than P // 3
        (11, 12, 1e-4, 0.999, 11),
        (12, 12, 0.0, 0.999, 11),  # never as wide as P: SPE would watch nothing
        (12, 12, 0.0, 0.5, 6),  # half of twelve equal directions
        (5, 12, 0.3, 0.999, 11),  # noise as large as the drivers: each sensor's own is kept
    ],
)
def test_default_bottleneck_keeps_the_directions_of_the_variance_share(count, p, noise, variance, expected):
    s = _factors(2000, count, p, noise, np.random.RandomState(count))
    assert trainer.bottleneck_width(s, variance) == expected


@pytest.mark.parametrize("variance", [0, -0.1, 1.5, True])
def test_unusable_bottleneck_variance_is_refused_before_any_work(tmp_path, variance):
    fault = "the variance the bottleneck keeps must be a share above 0 and at most 1, got %r" % (variance,)
    with pytest.raises(trainer.TrainingSettingError) as info:
        trainer.ModelTrainer(trainer.TrainingSettings(bottleneck_variance=variance)).train_and_store(
            trainer.TrainingSpec("1", str(tmp_path / "absent.sqlite"), ["A", "B", "C"], [], "")
        )
    assert str(info.value) == fault


@pytest.mark.parametrize(
    "share, spreads, fault",
    [
        (-0.1, (8.0, 16.0), "the share of fitting rows copied with an offset must be from 0 to 1, got -0.1"),
        (1.5, (8.0, 16.0), "the share of fitting rows copied with an offset must be from 0 to 1, got 1.5"),
        (True, (8.0, 16.0), "the share of fitting rows copied with an offset must be from 0 to 1, got True"),
        ("0.2", (8.0, 16.0), "the share of fitting rows copied with an offset must be from 0 to 1, got '0.2'"),
        (0.25, (0.0, 4.0), "got (0.0, 4.0)"),  # no offset at all
        (0.25, (8.0, 4.0), "got (8.0, 4.0)"),  # low above high
        (0.25, (4.0,), "got (4.0,)"),
        (0.25, (float("nan"), 4.0), "got (nan, 4.0)"),
        (0.25, (True, 4.0), "got (True, 4.0)"),
        (0.25, 8.0, "got 8.0"),
    ],
)
def test_unusable_offsets_are_refused_before_any_work(tmp_path, share, spreads, fault):
    with pytest.raises(trainer.TrainingSettingError) as info:
        trainer.ModelTrainer(trainer.TrainingSettings(offset_share=share, offset_spreads=spreads)).train_and_store(
            trainer.TrainingSpec("1", str(tmp_path / "absent.sqlite"), ["A", "B", "C"], [], "")
        )
    assert str(info.value).endswith(fault)
    assert not (tmp_path / "absent.sqlite").exists()


@pytest.mark.parametrize("share, spreads", [(0.25, (8.0, 16.0)), (1.0, (2.0, 3.0)), (0.5, (5.0, 5.0))])
def test_offset_copies_move_one_tag_by_the_spreads_and_keep_the_clean_targets(share, spreads):
    from quillfern_deploy.models import offsets

    s = np.random.RandomState(2).uniform(0.0, 1.0, (400, 5))
    inputs, targets = offsets.offset_rows(s, share, spreads, seed=3)
    n = s.shape[0]
    assert np.array_equal(inputs[:n], s) and np.array_equal(targets[:n], s)
    copies = inputs.shape[0] - n
    assert abs(copies - share * n) < 4 * np.sqrt(n * share * (1 - share)) + 1
    moved = (inputs[n:] - targets[n:]) / s.std(axis=0)
    assert np.all(np.count_nonzero(moved, axis=1) == 1)  # one tag a copy
    size = np.abs(moved).max(axis=1)
    assert np.all(size >= spreads[0] - 1e-9) and np.all(size <= spreads[1] + 1e-9)
    assert 0.3 < np.mean(moved.sum(axis=1) > 0) < 0.7  # up and down
    assert all(any(moved[:, j] != 0) for j in range(5))  # every tag's turn
    again = offsets.offset_rows(s, share, spreads, seed=3)
    assert np.array_equal(again[0], inputs) and np.array_equal(again[1], targets)


def test_no_offset_copies_fit_the_rows_alone():
    from quillfern_deploy.models import offsets

    s = np.arange(12.0).reshape(6, 2)
    inputs, targets = offsets.offset_rows(s, 0.0)
    assert inputs is targets and np.array_equal(inputs, s)


def _one_tag_alone(n, rng):
    # five sensors on two drivers, and a sixth that nothing else explains
    drivers = rng.normal(size=(n, 2))
    mixed = drivers.dot(np.random.RandomState(9).normal(size=(2, 5))) + rng.normal(0.0, 0.02, (n, 5))
    return np.column_stack([mixed, rng.normal(size=n)])


@pytest.mark.parametrize(
    "settings, share",
    [
        ({"bottleneck_variance": 0.999}, 0.25),  # the bottleneck from the data has room to copy a tag: offsets
        ({}, 0.0),  # the default width: the rows alone, as before
        ({"hidden": 5}, 0.0),
        ({"hidden": 5, "offset_share": 0.25}, 0.25),
        ({"offset_share": 0.0}, 0.0),
    ],
)
def test_offset_copies_by_default_only_with_the_bottleneck_from_the_data(settings, share):
    x = _one_tag_alone(400, np.random.RandomState(1))
    info = trainer.fit_aann(x, seed=0, restarts=1, max_iter=20, alpha=1e-3, **settings)
    assert info["convergence"]["offset_share"] == share
    assert info["convergence"]["offset_spreads"] == [8.0, 16.0]


@pytest.fixture(scope="module")
def one_tag_alone_fits():
    # a bottleneck as wide as the tags allow (5 of 6): room to copy the lone tag
    x = _one_tag_alone(1200, np.random.RandomState(4))
    fits = {
        share: trainer.fit_aann(x, hidden=5, seed=0, restarts=1, alpha=1e-3, max_iter=2000, offset_share=share)
        for share in (0.0, 0.25)
    }
    return fits, _one_tag_alone(400, np.random.RandomState(5))


def _flagged(info, rows, tag, stds):
    net = (info["v1"], info["v2"], info["w1"], info["w2"])
    biased = rows.copy()
    biased[:, tag] += stds * np.asarray(info["Train_X_std"])[tag]
    return float(np.mean(network.spe_of(network.scale(biased, info["mindata"], info["maxdata"]), *net) > info["sigma"]))


@pytest.mark.parametrize("stds", [3.0, 4.0])
def test_offset_copies_keep_a_wide_network_from_reproducing_a_bias_on_a_lone_tag(one_tag_alone_fits, stds):
    fits, test = one_tag_alone_fits
    plain, offset = (_flagged(fits[share], test, 5, stds) for share in (0.0, 0.25))
    assert plain < 0.6 and offset > 1.5 * plain  # the plain network copies much of the bias through
    assert _flagged(fits[0.25], test, 0, stds) == 1.0  # a tag the others explain: flagged either way


@pytest.mark.parametrize("method", ["percentile", "kde"])
def test_limit_methods_and_their_band(method):
    from quillfern_deploy.models import limits

    spe = np.random.RandomState(0).chisquare(3, size=2000) * 1e-3
    limit = limits.control_limit(spe, method=method, level=0.95)
    exact = 7.814727903251178e-3  # chi-square(3) 95 % quantile, scaled
    assert limit.value == pytest.approx(exact, rel=0.08)
    assert limit.band[0] < limit.value < limit.band[1]
    assert limit.method == method and limit.level == 0.95 and limit.rows == 2000


@pytest.mark.parametrize(
    "rows, level, tail",
    [
        (125, 0.99, 2),  # a 99 % limit from 125 rows: about the second-largest value
        (10, 0.9, 1),
        (91, 0.9, 9),  # the limit on a row: that row is not beyond it
        (101, 0.9, 10),
        (901, 0.99, 9),
        (1000, 0.99, 10),
    ],
)
def test_limit_counts_the_held_out_rows_beyond_it_and_warns_below_ten(rows, level, tail):
    from quillfern_deploy.models import limits

    spe = np.random.RandomState(rows).permutation(np.arange(1.0, rows + 1.0))  # time order does not matter
    limit = limits.control_limit(spe, level=level)
    assert limit.tail == tail == np.count_nonzero(spe > limit.value)
    entry = limits.as_record(limit)
    assert entry["tail_rows"] == tail
    warning = limits.record_warning(entry)
    if tail >= limits.STEADY_TAIL:
        assert warning is None
    else:
        rows_word = "row" if tail == 1 else "rows"
        assert warning.startswith(
            "control limit at level %g rests on %d held-out %s beyond it;" % (level, tail, rows_word)
        )
        assert "--holdout" in warning and "--period" in warning and "\n" not in warning
        assert "about %d held-out rows put 10 beyond it" % round(10 / (1 - level)) in warning


def test_a_limit_recorded_without_its_tail_count_still_reads():
    from quillfern_deploy.models import limits

    entry = limits.as_record(limits.control_limit(np.arange(1.0, 126.0)))
    del entry["tail_rows"]
    assert limits.record_warning(entry) is None and limits.record_warning(None) is None
    record = {"para": {"Model_info": {"sigma": entry["value"], "w1": [0.0], "limit": entry}}}
    assert "on 125 held-out rows, 95% band" in trainer.describe_training("7", "v1", record, 500)


@pytest.mark.parametrize(
    "settings, fault",
    [
        ({"method": "mean"}, "method"),
        ({"level": 1.0}, "level"),
        ({"level": 0.99, "size": 50}, "held-out rows"),
    ],
)
def test_limit_refuses_unusable_settings(settings, fault):
    from quillfern_deploy.models import limits

    size = settings.pop("size", 500)
    with pytest.raises(ValueError) as info:
        limits.control_limit(np.ones(size), **settings)
    assert fault in str(info.value)


@pytest.mark.parametrize(
    "shape, hidden, fault",
    [
        ((30, 4), 2, "training samples"),
        ((300, 4), 2, "training samples"),  # too few rows held out for a 99 % limit
        ((500, 1), None, "two variables"),
        ((500, 4), 4, "bottleneck"),
        ((500, 4), 0, "bottleneck"),
    ],
)
def test_fit_refuses_unusable_settings(shape, hidden, fault):
    x = np.random.RandomState(0).normal(size=shape)
    with pytest.raises(ValueError) as info:
        trainer.fit_aann(x, hidden=hidden)
    assert fault in str(info.value)


@pytest.mark.parametrize(
    "settings, fault",
    [
        ({"baseline": "pls"}, "the PCA baseline must be one of autoscale, minmax, got 'pls'"),
        ({"baseline_variance": 1.0}, "the baseline's explained variance must be above 0 and below 1, got 1.0"),
        ({"baseline_variance": 0}, "the baseline's explained variance must be above 0 and below 1, got 0"),
        ({"baseline_variance": None}, "the baseline's explained variance must be above 0 and below 1, got None"),
    ],
)
def test_baseline_settings_are_refused_before_any_work(tmp_path, settings, fault):
    x = np.random.RandomState(0).normal(size=(500, 3))
    with pytest.raises(trainer.TrainingSettingError) as info:
        trainer.ModelTrainer(trainer.TrainingSettings(hidden=1, **settings)).fit(x)
    assert str(info.value) == fault
    # no sample is read: the store named does not even exist
    missing = str(tmp_path / "absent.sqlite")
    with pytest.raises(trainer.TrainingSettingError) as info:
        trainer.ModelTrainer(trainer.TrainingSettings(hidden=1, **settings)).train_and_store(
            trainer.TrainingSpec("1", missing, ["A", "B"], [], "")
        )
    assert str(info.value) == fault


def test_fit_refuses_missing_values():
    x = np.random.RandomState(0).normal(size=(500, 3))
    x[5, 1] = np.nan
    with pytest.raises(ValueError):
        trainer.fit_aann(x, hidden=1)


@pytest.fixture(scope="module")
def noise_rows():
    # no structure at all and a wide network: with a faint weight decay it
    # learns the fitting rows by heart, which only the held-out rows show
    return np.random.RandomState(2).normal(size=(80, 4))


@pytest.mark.parametrize("alphas", [(1e-6, 0.1, 10.0), (10.0, 1e-6, 0.1)])
def test_weight_decay_is_chosen_by_held_out_loss_not_training_loss(noise_rows, alphas):
    fit = trainer.ModelTrainer(
        trainer.TrainingSettings(
            layers=(120, 2, 120), alphas=alphas, restarts=2, holdout=0.5, limit_level=0.9, max_iter=1000
        )
    ).fit(noise_rows)
    conv = fit.convergence
    grid = {point["alpha"]: point for point in conv["alpha_grid"]}
    assert [point["alpha"] for point in conv["alpha_grid"]] == list(alphas)
    assert min(grid, key=lambda a: grid[a]["fit_loss"]) == 1e-6  # the fitting rows would pick the faintest decay
    assert conv["alpha"] == 0.1 == min(grid, key=lambda a: grid[a]["validation_loss"])
    # the second start ran at the chosen decay, and the better of the two on held-out rows was kept
    starts = conv["start_validation_losses"]
    assert len(starts) == 2 and starts[0] == grid[0.1]["validation_loss"]
    assert conv["validation_loss"] == pytest.approx(min(starts), rel=1e-9)
    assert trainer.describe_alpha(conv).startswith("weight decay 0.1 chosen by held-out loss from 1e-06 .. 10 ")


def test_one_alpha_is_used_as_given(noise_rows):
    info = trainer.fit_aann(noise_rows, layers=(8, 2, 8), alpha=1e-6, restarts=1, holdout=0.5, limit_level=0.9)
    conv = info["convergence"]
    assert conv["alpha"] == 1e-6 and [point["alpha"] for point in conv["alpha_grid"]] == [1e-6]
    assert trainer.describe_alpha(conv).startswith("weight decay 1e-06 as given")


@pytest.mark.parametrize(
    "settings, fault",
    [
        ({"alpha": 0.1, "alphas": (0.1, 1.0)}, "not both"),
        ({"alphas": ()}, "at least one"),
        ({"alphas": (-1e-3,)}, "from 0"),
        ({"alphas": (float("nan"),)}, "finite"),
        ({"alphas": (0.1, 0.1)}, "distinct"),
    ],
)
def test_fit_refuses_unusable_weight_decays(noise_rows, settings, fault):
    with pytest.raises(trainer.TrainingSettingError) as info:
        trainer.ModelTrainer(trainer.TrainingSettings(hidden=1, holdout=0.5, limit_level=0.9, **settings)).fit(
            noise_rows
        )
    assert fault in str(info.value)


@pytest.mark.parametrize(
    "text, option, expected",
    [
        ("1e-3,1e-2", "--alphas", (1e-3, 1e-2)),
        (" 0, 0.5 ", "--alphas", (0.0, 0.5)),
        ("0.01", "--alpha", (0.01,)),
        ("", "--alphas", None),
    ],
)
def test_weight_decays_from_text(text, option, expected):
    assert trainer.parse_alphas(text, option) == expected


def blas_threads():
    from threadpoolctl import threadpool_info

    counts = {lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"}
    if not counts:
        pytest.skip("threadpoolctl sees no BLAS library in this environment")
    return counts


@pytest.fixture
def two_blas_threads():
    from sklearn import neural_network  # noqa: F401 (scipy's BLAS, the fits', loaded before the cap of two)
    from threadpoolctl import threadpool_limits

    blas_threads()
    # two threads outside, so that a cap of one shows, and shows being lifted
    with threadpool_limits(limits=2, user_api="blas"):
        assert blas_threads() == {2}
        yield
        assert blas_threads() == {2}


def test_training_runs_with_one_blas_thread(monkeypatch, two_blas_threads, noise_rows):
    from sklearn.neural_network import MLPRegressor

    seen = []
    original = MLPRegressor.fit

    def fit(self, *args, **kwargs):
        seen.append(blas_threads())
        return original(self, *args, **kwargs)

    monkeypatch.setattr(MLPRegressor, "fit", fit)
    trainer.ModelTrainer(
        trainer.TrainingSettings(layers=(4, 2, 4), alphas=(1e-3, 1e-1), restarts=2, holdout=0.5, limit_level=0.9)
    ).fit(noise_rows)
    assert seen == [{1}] * 3


def spy_network(seen):
    from quillfern_deploy.models import network

    rng = np.random.RandomState(0)
    layers = ((rng.normal(size=(3, 2)), np.zeros(2)), (rng.normal(size=(2, 3)), np.zeros(3)))
    return network.Network(layers, "spy")


@pytest.mark.parametrize(
    "call",
    [
        lambda net, s: __import__("AANN_SF_SBSRB").forward(s, net),
        lambda net, s: __import__("AANN_SF_SBSRB").spe_of(s, net),
        lambda net, s: __import__("AANN_SF_SBSRB").sbsr(s, net),
        lambda net, s: __import__("AANN_SF_SBSRB").detect(s, np.zeros_like(s), net, 0.0, [0] * 3, [1] * 3),
    ],
    ids=["forward", "spe_of", "sbsr", "detect"],
)
def test_scoring_runs_with_one_blas_thread_and_lifts_the_cap_after(monkeypatch, two_blas_threads, call):
    from quillfern_deploy.models import network

    seen = []

    def spy(a):
        seen.append(blas_threads())
        return np.tanh(a)

    monkeypatch.setitem(network.ACTIVATIONS, "spy", spy)
    call(spy_network(seen), np.random.RandomState(1).uniform(size=(20, 3)))
    assert seen and all(counts == {1} for counts in seen)


def test_scoring_in_another_thread_leaves_the_count_to_the_main_thread(monkeypatch, two_blas_threads):
    import threading

    from quillfern_deploy.models import network

    seen = []

    def spy(a):
        seen.append(blas_threads())
        return np.tanh(a)

    monkeypatch.setitem(network.ACTIVATIONS, "spy", spy)
    entered, main_in, leave = threading.Event(), threading.Event(), threading.Event()

    def worker():
        with network.one_blas_thread():
            entered.set()
            main_in.wait()
            network.forward(np.ones((2, 3)), spy_network(seen))
        leave.set()

    thread = threading.Thread(target=worker)
    thread.start()
    entered.wait()
    with network.one_blas_thread():
        main_in.set()
        leave.wait()
        # the worker came first and left first: lifting the count it found would lift the main thread's cap
        assert blas_threads() == {1}
    thread.join()
    assert seen == [{1}]  # the process's count, the main thread's cap, whichever thread reads it


@pytest.mark.parametrize(
    "settings",
    [
        {"layers": (120, 2, 120), "alphas": (1e-6, 0.1, 10.0), "restarts": 2, "max_iter": 1000},
        {"layers": (8, 2, 8), "alpha": 1e-3, "restarts": 3},  # one decay: its other starts need no choice
    ],
    ids=["grid", "one-decay"],
)
def test_fits_in_worker_processes_choose_what_one_after_another_does(noise_rows, settings):
    def fit(workers):
        chosen = trainer.TrainingSettings(holdout=0.5, limit_level=0.9, workers=workers, **settings)
        return trainer.ModelTrainer(chosen).fit(noise_rows)

    serial, parallel = fit(1), fit(2)
    assert parallel.convergence == serial.convergence  # weight decay, every start's held-out loss, the grid
    for key in ("v1", "v2", "w1", "w2", "sigma", "t2"):
        assert parallel.model_info[key] == serial.model_info[key], key


class ScriptedFit:
    """A fitted network of a scripted fit: what the choice reads of an MLPRegressor."""

    def __init__(self, key):
        self.key, self.n_iter_ = key, 1

    def predict(self, rows):
        return np.zeros_like(rows)


class ScriptedExecutor:
    """Threads that return scripted held-out losses after scripted delays, in
    place of the fits: the order in which fits end is the test's."""

    def __init__(self, script, alphas):
        import concurrent.futures

        self.script, self.alphas = script, alphas
        self.pool = concurrent.futures.ThreadPoolExecutor(8)
        self.submitted = []

    def submit(self, fn, job, alpha, start):
        import time

        key = (self.alphas.index(alpha), start)
        self.submitted.append(key)
        delay, loss = self.script[key]
        return self.pool.submit(lambda: (time.sleep(delay), (ScriptedFit(key), loss))[1])


def test_a_lost_guess_at_the_weight_decay_leaves_the_choice_as_it_is_one_after_another():
    alphas = [1e-3, 1e-2, 1e-1]
    # the second decay ends first and leads, so its slow other starts are guessed;
    # the first ends last, ties the third and is chosen; its third start ties its first
    script = {(0, 0): (0.3, 0.1), (1, 0): (0.02, 0.5), (2, 0): (0.1, 0.1), (0, 1): (0.02, 0.2), (0, 2): (0.02, 0.1)}
    script.update({(1, 1): (1.5, 0.01), (1, 2): (1.5, 0.01), (2, 1): (0.0, 0.0), (2, 2): (0.0, 0.0)})
    job = trainer.FitJob(np.zeros((4, 2)), np.zeros((2, 2)), (1,), 0, 10)
    executor = ScriptedExecutor(script, alphas)
    told = []
    parallel, stale = trainer.run_schedule(executor, job, trainer.FitSchedule(alphas, 3), 3, told.append)
    executor.pool.shutdown(wait=True)
    assert (1, 1) in executor.submitted and stale >= 1  # the guess was made, and was still out at the end

    def fit(alpha, start):
        return ScriptedFit((alphas.index(alpha), start)), script[(alphas.index(alpha), start)][1]

    serial = trainer._grid_then_starts(fit, alphas, 3, None, job.s)
    assert (parallel.alpha, parallel.starts, parallel.grid) == (serial.alpha, serial.starts, serial.grid)
    assert parallel.alpha == 1e-3 and parallel.mlp.key == serial.mlp.key == (0, 0)  # the first of equals
    # the bar counts the fits the choice rests on, not the guesses lost
    assert len(told) == 5 and sorted(told[-2:]) == [
        "weight decay 0.001, start 2 of 3",
        "weight decay 0.001, start 3 of 3",
    ]


@pytest.mark.parametrize(
    "rows, layers, max_iter, asked, fits, expected",
    [
        (40, (4, 2, 4), 3000, None, 6, 1),  # a second's work at most: no process pool
        (1000, (104, 17, 104), 3000, None, 6, "cores"),  # the Tennessee Eastman network
        (1000, (104, 17, 104), 3000, None, 1, 1),  # one fit
        (40, (4, 2, 4), 3000, 2, 6, 2),  # asked for
        (40, (4, 2, 4), 3000, 8, 3, 3),  # never more than the fits
    ],
)
def test_fit_workers(rows, layers, max_iter, asked, fits, expected):
    from joblib.externals import loky

    job = trainer.FitJob(np.zeros((rows, 52)), np.zeros((4, 52)), layers, 0, max_iter)
    want = min(loky.cpu_count(), network.available_cores(), fits) if expected == "cores" else expected
    assert trainer.fit_workers(asked, job, fits) == want


@pytest.mark.parametrize("workers", [0, -2, 1.5, True, "2"])
def test_fit_refuses_unusable_worker_counts(noise_rows, workers):
    chosen = trainer.ModelTrainer(trainer.TrainingSettings(hidden=1, holdout=0.5, limit_level=0.9, workers=workers))
    for call in (lambda: chosen.check(4), lambda: chosen.fit(noise_rows)):
        with pytest.raises(trainer.TrainingSettingError) as info:
            call()
        assert "fitting workers" in str(info.value)


def minute_series(tag, values, start="2021-03-01 00:00:00"):
    base = np.datetime64(start.replace(" ", "T"), "s")
    stamps = [str(base + np.timedelta64(60 * i, "s")).replace("T", " ") for i in range(len(values))]
    return {tag: list(zip(stamps, values))}


def test_train_and_store_uses_cleaned_samples(tmp_path, store):
    rng = np.random.RandomState(1)
    x = plant(1200, rng)
    load = np.where(np.arange(1200) % 100 < 10, 5.0, 50.0)  # 10 % of rows below the condition
    series = {}
    for j, tag in enumerate(["P0", "P1", "P2", "P3"]):
        series.update(minute_series(tag, x[:, j]))
    series.update(minute_series("LOAD", load))
    db = write_db(str(tmp_path / "plant.sqlite"), series)
    periods = [("2021-03-01 00:00:00", "2021-03-01 19:59:00")]

    data = trainer.load_training_data(db, ["P0", "P1", "P2", "P3"], periods, "[LOAD]>20", sampling_ms=60000)
    assert data.shape == (1080, 4)
    assert np.allclose(data, x[load > 20])

    spec = trainer.TrainingSpec(
        "7", db, ["P0", "P1", "P2", "P3"], periods, "[LOAD]>20", version="v3", sampling_ms=60000
    )
    record, n = trainer.ModelTrainer(trainer.TrainingSettings(hidden=2)).train_and_store(spec)
    assert n == 1080
    assert PCA_Test.get_model_by_ID("7") == PCA_Test.get_model_by_id_and_version("7", "v3")
    stored = PCA_Test.get_model_by_ID("7")
    assert [p["name"] for p in stored["pointInfo"]] == ["P0", "P1", "P2", "P3"]
    assert [p["lock"] for p in stored["pointInfo"]] == [0, 0, 0, 0]
    assert stored["trainTime"] == [{"st": periods[0][0], "et": periods[0][1]}]
    assert stored["para"]["Model_info"]["sigma"] == record["para"]["Model_info"]["sigma"]
    prov = stored["provenance"]
    assert prov["alpha"] in trainer.ALPHAS
    assert [point["alpha"] for point in prov["alpha_grid"]] == list(trainer.ALPHAS)
    assert prov["alpha_grid"] == stored["para"]["Model_info"]["convergence"]["alpha_grid"]


def test_training_on_unknown_tags_fails(tmp_path):
    db = write_db(str(tmp_path / "p.sqlite"), minute_series("P0", [1.0, 2.0]))
    with pytest.raises(cleaning.UnknownTag):
        trainer.load_training_data(db, ["P0", "NOPE"], [("2021-03-01 00:00:00", "2021-03-01 01:00:00")], "")


def four_tag_store(tmp_path, rows=600):
    rng = np.random.RandomState(0)
    x = plant(rows, rng)
    series = {}
    for j, tag in enumerate(["P0", "P1", "P2", "P3"]):
        series.update(minute_series(tag, list(x[:, j])))
    return write_db(str(tmp_path / "plant.sqlite"), series)


def train_argv(db):
    return [
        "train",
        "--store",
        db,
        "--points",
        "P0,P1,P2,P3",
        "--period",
        "2021-03-01 00:00:00,2021-03-01 09:59:00",
        "--condition",
        "[P0]>-100",
        "--interval",
        "60000",
        "--hidden",
        "2",
    ]


@pytest.mark.parametrize(
    "change, share, variance",
    [
        ([], 0.0, None),  # --hidden given: no offsets unless asked
        (["--offset-share", "0.5"], 0.5, None),
        (["--bottleneck-variance", "0.999"], 0.25, 0.999),  # the bottleneck from the data, with its offsets
    ],
)
def test_train_offset_share_reaches_the_fit(tmp_path, store, capsys, change, share, variance):
    from quillfern_deploy import cli

    db = four_tag_store(tmp_path)
    argv = train_argv(db)
    if variance is not None:
        argv = argv[: argv.index("--hidden")] + argv[argv.index("--hidden") + 2 :]
    assert cli.main(argv + change) == 0
    with settings.module_pointed_at(store=db):
        conv = PCA_Test.get_model_by_ID("1274")["para"]["Model_info"]["convergence"]
    assert (conv["offset_share"], conv["bottleneck_variance"]) == (share, variance)


@pytest.mark.parametrize(
    "change, tail, warned",
    [
        ([], 2, True),  # 150 held-out rows under a 99 % limit
        (["--holdout", "0.5"], 3, True),  # more rows held out, still too few beyond it
        (["--limit-level", "0.9"], 15, False),
    ],
)
def test_train_warns_of_a_limit_on_few_held_out_rows(tmp_path, store, capsys, change, tail, warned):
    from quillfern_deploy import cli

    db = four_tag_store(tmp_path)
    assert cli.main(train_argv(db) + change) == 0
    out, err = capsys.readouterr()
    with settings.module_pointed_at(store=db):
        limit = PCA_Test.get_model_by_ID("1274")["para"]["Model_info"]["limit"]
    assert limit["tail_rows"] == tail
    assert "(%d beyond it)" % tail in out
    warning = "train: warning: control limit at level %g rests on %d held-out rows beyond it;" % (limit["level"], tail)
    assert (warning in err) == warned and err.count("control limit at level") == warned, err


@pytest.mark.parametrize(
    "change, fault",
    [
        (["--interval", "0"], "sampling interval must be between 1 and"),
        (["--interval", "-5"], "sampling interval must be between 1 and"),
        (["--points", "P0,NOPE,P1"], "unknown tag: NOPE"),
        (["--condition", "[P0]>>1"], "is not a filter expression"),
        (["--condition", "__import__('os')"], "is not a filter expression"),
        (["--hidden", "0"], "bottleneck must have between 1 and 3 neurons, got 0"),
        (["--hidden", "4"], "bottleneck must have between 1 and 3 neurons, got 4"),
        (["--holdout", "0.9"], "invalid share '0.9': give a number from 0.05 to 0.5"),
        (["--holdout", "half"], "invalid share 'half'"),
        (["--baseline", "pls"], "argument --baseline: invalid choice: 'pls'"),
        (["--baseline-variance", "1"], "invalid share '1': give a number above 0 and below 1"),
        (["--baseline-variance", "0"], "invalid share '0': give a number above 0 and below 1"),
        (["--baseline-variance", "most"], "invalid share 'most': give a number above 0 and below 1"),
        (["--alphas", "1e-3,x"], "--alphas needs distinct weight decays from 0"),
        (["--alphas", "1e-3,-1"], "--alphas needs distinct weight decays from 0"),
        (["--alphas", "0.1,0.1"], "--alphas needs distinct weight decays from 0"),
        (["--alphas", ","], "--alphas needs distinct weight decays from 0"),
        (["--alpha", "1e-3,1e-2"], "--alpha needs one weight decay"),
        (["--alpha", "inf"], "--alpha needs one weight decay"),
        (["--offset-share", "1.5"], "invalid share '1.5': give a number from 0 to 1"),
        (["--offset-share", "-0.1"], "invalid share '-0.1': give a number from 0 to 1"),
        (["--offset-share", "some"], "invalid share 'some': give a number from 0 to 1"),
        (["--bottleneck-variance", "1"], "invalid share '1': give a number above 0 and below 1"),
        (["--bottleneck-variance", "0"], "invalid share '0': give a number above 0 and below 1"),
    ],
)
def test_train_settings_it_cannot_use_are_one_line_errors(tmp_path, store, capsys, change, fault):
    from quillfern_deploy import cli

    argv = train_argv(four_tag_store(tmp_path)) + change
    try:
        code = cli.main(argv)
    except SystemExit as exc:  # argparse's own refusal
        code = exc.code
    assert code == 2
    out, err = capsys.readouterr()
    assert err.count("\n") == 1 and fault in err and "Traceback" not in err, err
    assert PCA_Test.list_models() == []
