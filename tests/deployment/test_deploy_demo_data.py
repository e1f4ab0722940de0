"""The demo plant data generator."""

import numpy as np

from quillfern_deploy import demo_data


def longest_run(values):
    best = run = 1
    for a, b in zip(values[:-1], values[1:]):
        run = run + 1 if a == b else 1
        best = max(best, run)
    return best


def test_generator_is_seeded_and_plants_what_cleaning_must_remove():
    times, values = demo_data.generate(seed=5)
    again_times, again = demo_data.generate(seed=5)
    _, other = demo_data.generate(seed=6)
    assert times == again_times
    assert all(np.array_equal(values[t], again[t], equal_nan=True) for t in demo_data.TAGS)
    assert not np.array_equal(values["QX7_40MAG20CT312"], other["QX7_40MAG20CT312"], equal_nan=True)

    assert times[0] == "2020-08-01 00:00:00" and times[-1] == "2020-09-08 23:59:00"
    for tag in demo_data.TAGS:
        v = values[tag]
        assert longest_run(v.tolist()) >= 40  # a stuck sensor
        assert np.isnan(v).any()  # a communication gap
    load = values[demo_data.LOAD_TAG]
    assert np.nanmin(load) < 20 < np.nanmedian(load)  # low-load spells for the condition
    # the temperatures follow the load
    ok = ~np.isnan(load) & ~np.isnan(values["QX7_40MAG20CT312"])
    assert np.corrcoef(load[ok], values["QX7_40MAG20CT312"][ok])[0, 1] > 0.8
