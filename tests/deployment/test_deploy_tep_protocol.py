"""The comparison protocol of the Tennessee Eastman peer benchmark
(deployment/bench/bench_tep_peers.py) on hand-computed cases, and the PCA
baseline sized by held-out bias detection.

The one test on the benchmark files reads them from QUILLFERN_TEP_DATA or
build/tep-data (scripts/tep-data fetches them) and skips, saying so, when
they are not there."""

import os
import sys

import numpy as np
import pytest

from quillfern_deploy.models import baseline
from quillfern_deploy.models import network as detection

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "deployment", "bench"))

import bench_tep_peers as peers  # noqa: E402

FILES = [np.arange(1.0, 11.0), np.arange(11.0, 21.0), np.arange(21.0, 31.0)]


@pytest.mark.parametrize(
    "leave_out, far, expected",
    [
        # 11..30 pooled (20 values): floor(0.1 x 20) = 2 may lie above, so the 3rd largest
        (0, 0.1, 28.0),
        # 1..10 and 21..30: the 3rd largest is 28 again, from the other file
        (1, 0.1, 28.0),
        # 1..20: 18, with 19 and 20 above
        (2, 0.1, 18.0),
        # 0.01 x 20 = 0.2 rounds down to none above: the largest value
        (0, 0.01, 30.0),
        # a quarter of 20 is 5 above: 25 is the 6th largest
        (0, 0.25, 25.0),
    ],
)
def test_threshold_is_matched_on_the_other_files_only(leave_out, far, expected):
    threshold = peers.matched_threshold(FILES, leave_out, far)
    assert threshold == expected
    pooled = np.concatenate([v for i, v in enumerate(FILES) if i != leave_out])
    assert np.count_nonzero(pooled > threshold) == int(far * pooled.size)


def test_threshold_leaves_out_rows_without_a_score_and_ties_do_not_push_it_past_the_rate():
    # a lagged detector's first rows are NaN; 7 values remain, floor(0.3 x 7) = 2
    files = [np.array([np.nan, 5.0, 5.0, 5.0]), np.array([np.nan, np.nan, 1.0, 2.0, 3.0]), np.array([99.0])]
    assert peers.matched_threshold(files, 2, 0.3) == 5.0  # the tied 5s are not alarms: none above
    with pytest.raises(ValueError, match="no normal values outside file 0"):
        peers.matched_threshold([np.array([1.0]), np.array([np.nan])], 0)


@pytest.mark.parametrize(
    "values, threshold, expected",
    [
        # normal rows 0..3, faulty 4..9; alarms on normal rows 1 and 2 (one episode),
        # faulty from row 6 on: FDR 4/6, FAR 2/4, delay 2 rows of 3 min, 1 episode in 12 min
        ([0, 5, 5, 0, 0, 0, 5, 5, 5, 5], 1.0, peers.FileRates(4 / 6.0, 0.5, 120.0, 6.0)),
        # two normal episodes, no alarm on the faulty rows: no delay
        ([5, 0, 5, 0, 0, 0, 0, 0, 0, 0], 1.0, peers.FileRates(0.0, 0.5, 240.0, None)),
        # an alarm on the first faulty row is no delay at all; a value equal to the threshold is no alarm
        ([1, 1, 1, 1, 5, 1, 1, 1, 1, 1], 1.0, peers.FileRates(1 / 6.0, 0.0, 0.0, 0.0)),
        # a row without a score counts in neither share and breaks no episode:
        # one episode over the 2 scored normal rows, 6 minutes, is 240 a day
        ([np.nan, 5, np.nan, 5, np.nan, 5, 0, 0, 0, 0], 1.0, peers.FileRates(1 / 5.0, 1.0, 240.0, 3.0)),
    ],
)
def test_rates_of_one_file(values, threshold, expected):
    got = peers.file_rates(np.array(values, dtype=float), threshold, fault_row=4, step_min=3.0)
    assert got._replace(delay_min=None) == pytest.approx(expected._replace(delay_min=None))
    assert got.delay_min == expected.delay_min


def test_protocol_scores_each_file_at_the_threshold_of_the_others():
    # file 0's normal rows are far above the others': matched on itself it
    # would raise no alarm, matched on the others it alarms on all of them
    files = [np.array([9.0, 9.0, 9.0, 9.0]), np.array([1.0, 2.0, 0.0, 0.0]), np.array([3.0, 4.0, 0.0, 10.0])]
    rates = peers.protocol(files, fault_row=2, far=0.25)
    # thresholds: file 0 from 1, 2, 3, 4 -> 4; file 1 from 9, 9, 3, 4 -> 9; file 2 from 9, 9, 1, 2 -> 9
    assert [r.far for r in rates] == [1.0, 0.0, 0.0]
    assert [r.fdr for r in rates] == [1.0, 0.0, 0.5]


def test_lagged_rows_carry_their_predecessors():
    x = np.arange(8.0).reshape(4, 2)
    got = peers.lagged(x, 2)
    assert np.isnan(got[:2]).any(axis=1).all() and not np.isnan(got[2:]).any()
    assert got[0, :2].tolist() == [0.0, 1.0]
    assert got[3].tolist() == [6.0, 7.0, 4.0, 5.0, 2.0, 3.0]


def two_factor_plant(n, rng):
    """Eight tags driven by two factors, the last four nearly copies of one
    another: the variance a 90 % PCA keeps reaches into single tags."""
    factors = rng.normal(size=(n, 2))
    mixing = np.array([[1, 0.5, 0, 0.3, 1, 1, 1, 1], [0, 0.8, 1, 0.6, 0.1, 0.1, 0.1, 0.1]], dtype=float)
    noise = rng.normal(scale=[0.3, 0.3, 0.3, 0.3, 0.05, 0.05, 0.05, 0.05], size=(n, 8))
    return factors.dot(mixing) + noise


def test_bias_detection_matches_injected_biases_scored_one_by_one():
    rng = np.random.RandomState(3)
    fit_x, held_x = two_factor_plant(400, rng), two_factor_plant(150, rng)
    low, high = baseline.autoscaling(fit_x)
    s, held = detection.scale(fit_x, low, high), detection.scale(held_x, low, high)
    mean, loadings, _ = baseline.fit_loadings(s, 3)
    net = baseline.linear_network(mean, loadings)
    limit = np.quantile(detection.spe_of(held, net), 0.95)
    shares = []
    for j in range(8):
        biased = held.copy()
        biased[:, j] += 2.0
        shares.append(np.mean(detection.spe_of(biased, net) > limit))
    assert baseline.bias_detection(mean, loadings, held, 2.0, 0.95) == pytest.approx(np.mean(shares), abs=1e-12)


def test_bias_sized_baseline_is_the_strongest_of_the_sizes_it_may_take():
    rng = np.random.RandomState(4)
    fit_x, held_x = two_factor_plant(600, rng), two_factor_plant(200, rng)
    wide = baseline.fit(fit_x, held_x, "autoscale", 0.97, 1, "percentile", 0.99)
    sized = baseline.fit(fit_x, held_x, "autoscale-bias", 0.97, 1, "percentile", 0.99)
    low, high = baseline.autoscaling(fit_x)
    s, held = detection.scale(fit_x, low, high), detection.scale(held_x, low, high)
    mean, loadings, _ = baseline.fit_loadings(s, wide.components)
    detected = [baseline.bias_detection(mean, loadings[:, :k], held) for k in range(1, wide.components + 1)]
    assert 1 <= sized.components < wide.components
    assert detected[sized.components - 1] == max(detected) > detected[-1]
    # fitted and described as an autoscaled baseline of that size
    assert np.allclose(np.abs(sized.loadings), np.abs(loadings[:, : sized.components]), atol=1e-8)
    assert baseline.describe(sized).startswith(
        "PCA baseline: autoscaled, sized by held-out biases, %d component" % sized.components
    )


def _tep_folder():
    for folder in (os.environ.get("QUILLFERN_TEP_DATA"), os.path.join(ROOT, "build", "tep-data")):
        if (
            folder
            and os.path.isfile(os.path.join(folder, "d00.dat"))
            and os.path.isfile(os.path.join(folder, "d05_te.dat"))
        ):
            return folder
    pytest.skip(
        "SKIPPED LOUDLY: the Tennessee Eastman files are missing (set QUILLFERN_TEP_DATA or run scripts/tep-data)"
    )


def test_on_tep_the_bias_sized_pca_detects_biases_that_the_90_percent_one_hides():
    folder = _tep_folder()
    x = np.vstack([peers.tep._load(folder, "d00.dat", transposed=True), peers.tep._load(folder, "d00_te.dat")])
    n_fit = peers._split(x)
    wide = baseline.fit(x[:n_fit], x[n_fit:], "autoscale", 0.9, 1, "percentile", 0.99)
    sized = baseline.fit(x[:n_fit], x[n_fit:], "autoscale-bias", 0.9, 1, "percentile", 0.99)
    assert sized.components < wide.components
    files = [peers.tep._load(folder, "d%02d_te.dat" % f) for f in (1, 5, 10, 16)]
    stds = x[:n_fit].std(axis=0)
    on = {
        k: peers.measure_biases(peers.autoscaled_pca(x, k), files, stds)["mean"]
        for k in (sized.components, wide.components)
    }
    assert on[sized.components] > on[wide.components] + 0.05, on
