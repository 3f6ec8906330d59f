"""vorpex.distributed.batch_sample on a LocalCluster of two worker processes: the same results as
batch_sample in one process, bit for bit, whatever the partitioning."""

import sys

import numpy as np
import pytest
from distributed import Client, LocalCluster

import vorpex
import vorpex.distributed as vd

RNG = np.random.default_rng(3)


def mean_scale_spec():
    b = vorpex.ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 5.0)
    sigma = b.half_normal_prior("sigma", 2.0)
    b.normal_likelihood("obs", mu, sigma, "y")
    return b.build()


def regression_spec():
    b = vorpex.ModelBuilder()
    a = b.normal_prior("a", 0.0, 2.0)
    w = b.normal_prior("w", 0.0, 2.0)
    s = b.half_normal_prior("s", 1.0)
    b.normal_likelihood("obs", a + w * "x", s, "y")
    return b.build()


SPECS = [mean_scale_spec(), regression_spec()]
X = RNG.normal(size=15)
MODELS = [(SPECS[k % 2], {"x": X, "y": RNG.normal(k, 1.0, 15)}) for k in range(7)]
RUN = dict(draws=30, warmup=30)


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def assert_same(results, expected):
    assert len(results) == len(expected)
    for r, e in zip(results, expected):
        assert type(r) is vorpex.BatchResult
        assert (r.accept_rate, r.divergences, repr(r)) == (e.accept_rate, e.divergences, repr(e))
        got, want = r.get_samples(), e.get_samples()
        assert list(got) == list(want)
        for k in want:
            np.testing.assert_array_equal(got[k], want[k])


@pytest.mark.parametrize("partition_size", [None, 1, 3, 7, 100])
def test_same_results_as_one_process(client, partition_size):
    expected = vorpex.batch_sample(MODELS, seed=11, show_progress=False, **RUN)
    got = vd.batch_sample(MODELS, client, seed=11, partition_size=partition_size, **RUN)
    assert_same(got, expected)


def test_seed_wraps_and_target_accept_passes_through(client):
    # Model k uses seed + k modulo 2**64, as in one process; the current client is found.
    seed = 2**64 - 2
    expected = vorpex.batch_sample(MODELS[:4], seed=seed, show_progress=False, target_accept=0.9,
                                   **RUN)
    assert_same(vd.batch_sample(MODELS[:4], seed=seed, partition_size=1, target_accept=0.9, **RUN),
                expected)


def test_compile_failure_of_the_first_failing_model(client):
    # Model 3 lacks its observations, the last model its covariate: model 3 is reported.
    models = MODELS[:3] + [(SPECS[0], {})] + MODELS[3:] + [(SPECS[1], {"y": X})]
    with pytest.raises(ValueError, match="^Missing data key: y$"):
        vd.batch_sample(models, client, partition_size=2, **RUN)
    assert vd.batch_sample([], client) == []


@pytest.mark.parametrize(
    "kwargs,error,fragment",
    [
        (dict(models="ab"), TypeError, "argument 'models': expected a sequence"),
        (dict(models=[(SPECS[0], {}, 1)]), TypeError, "item 0: expected a (ModelSpec, dict) pair, got a sequence of length 3"),
        (dict(models=[({}, SPECS[0])]), TypeError, "item 0: 'dict' object is not an instance of 'ModelSpec'"),
        (dict(models=[(SPECS[0], None)]), TypeError, "item 0: 'NoneType' object is not an instance of 'dict'"),
        (dict(draws=-1), OverflowError, ""),
        (dict(seed="1"), TypeError, "argument 'seed': "),
        (dict(target_accept=1.0), ValueError, "target_accept must be between 0 and 1"),
        (dict(partition_size=0), ValueError, "partition_size must be at least 1, got 0"),
        (dict(partition_size=2.0), TypeError, "argument 'partition_size': "),
        (dict(client="scheduler:8786"), TypeError, "argument 'client': "),
    ],
)
def test_argument_errors_before_anything_is_sent(client, kwargs, error, fragment):
    kwargs = {"models": MODELS[:2], **kwargs}
    with pytest.raises(error) as info:
        vd.batch_sample(**kwargs)
    assert fragment in str(info.value)


def test_without_dask_the_error_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)  # makes `import distributed` fail
    with pytest.raises(ImportError, match=r"pip install 'vorpex\[dask\]'"):
        vd.batch_sample(MODELS)
