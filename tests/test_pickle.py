"""Pickling: specs and results survive a round trip unchanged; builders and handles refuse; damaged
payloads are refused with ValueError."""

import copy
import pickle
import random

import numpy as np
import pytest

import vorpex

PROTOCOLS = range(2, pickle.HIGHEST_PROTOCOL + 1)
RNG = np.random.default_rng(7)
N = 30
X = RNG.normal(size=N)
M = RNG.normal(size=(N, 2))
Y = 0.5 + 1.5 * X + M @ np.array([0.3, -0.2]) + RNG.normal(scale=0.4, size=N)


def rich_spec():
    """Every prior kind, a hierarchical scale, a design matrix, a sum of terms and bound data."""
    b = vorpex.ModelBuilder(data={"x": X, "M": M, "y": Y})
    tau = b.half_normal_prior("tau", 1.0)
    alpha = b.normal_prior("alpha", 0.0, tau)
    beta = b.student_t_prior("beta", 4.0, 0.0, 2.0)
    w = b.vector_normal_prior("w", 2, 0.0, 1.0)
    b.uniform_prior("u", -1.0, 2.0)
    b.gamma_prior("g", 2.0, 3.0)
    b.beta_prior("q", 2.0, 2.0)
    sigma = b.half_normal_prior("sigma", 1.0)
    b.normal_likelihood("obs", alpha + beta * "x" + w @ "M", sigma, "y")
    return b.build()


def small_spec():
    b = vorpex.ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 5.0)
    sigma = b.half_normal_prior("sigma", 2.0)
    b.normal_likelihood("obs", mu, sigma, "y")
    return b.build()


SPEC = rich_spec()
FIT_ARGS = dict(chains=2, draws=60, warmup=60, seed=3, show_progress=False)


def payload(obj):
    # The native payload; ModelSpec and FitResult add their Python-side labels (a dict) beside it.
    reconstructor, args = obj.__reduce__()
    assert reconstructor is vorpex._unpickle
    assert len(args) == (1 if isinstance(obj, vorpex.BatchResult) else 2)
    assert all(isinstance(a, dict) for a in args[1:])
    return args[0]


def assert_same_fit(a, b):
    for x, y in zip(a.get_samples_2d().items(), b.get_samples_2d().items()):
        assert x[0] == y[0]
        np.testing.assert_array_equal(x[1], y[1])
    assert a.mean() == b.mean() and a.std() == b.std()
    assert a.accept_rates() == b.accept_rates()
    assert a.step_sizes() == b.step_sizes()
    assert a.divergences() == b.divergences()
    assert repr(a) == repr(b)
    assert a.summary() == b.summary()
    assert a.diagnostics() == b.diagnostics()


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_model_spec_round_trip_samples_the_same(protocol):
    again = pickle.loads(pickle.dumps(SPEC, protocol=protocol))
    assert type(again) is vorpex.ModelSpec
    # The data bound to the ModelSpec travels with it: neither call passes data.
    assert_same_fit(vorpex.sample(SPEC, **FIT_ARGS), vorpex.sample(again, **FIT_ARGS))
    p1 = vorpex.sample_prior_predictive(SPEC, n_samples=20, seed=5)
    p2 = vorpex.sample_prior_predictive(again, n_samples=20, seed=5)
    assert list(p1) == list(p2)
    for k in p1:
        np.testing.assert_array_equal(p1[k], p2[k])
    assert pickle.dumps(again, protocol=protocol) == pickle.dumps(SPEC, protocol=protocol)


@pytest.mark.parametrize("sampler", ["nuts", "hmc"])
def test_fit_result_round_trip(sampler):
    fit = vorpex.sample(SPEC, sampler=sampler, **FIT_ARGS)
    for protocol in PROTOCOLS:
        again = pickle.loads(pickle.dumps(fit, protocol=protocol))
        assert type(again) is vorpex.FitResult
        assert_same_fit(fit, again)
        ppc1, ppc2 = fit.posterior_predictive(seed=9), again.posterior_predictive(seed=9)
        np.testing.assert_array_equal(ppc1["obs"], ppc2["obs"])
    # Per-draw sampler statistics travel too.
    s1, s2 = fit.to_arviz().sample_stats, again.to_arviz().sample_stats
    assert sorted(s1.data_vars) == sorted(s2.data_vars)
    for name in s1.data_vars:
        np.testing.assert_array_equal(s1[name].values, s2[name].values)
    assert ("tree_depth" in s2.data_vars) == (sampler == "nuts")


def test_batch_result_round_trip_and_copies():
    results = vorpex.batch_sample([(small_spec(), {"y": Y}), (SPEC, {})], draws=40, warmup=40,
                                  show_progress=False)
    for protocol in PROTOCOLS:
        again = pickle.loads(pickle.dumps(results, protocol=protocol))
        for r, s in zip(results, again):
            assert type(s) is vorpex.BatchResult
            assert repr(r) == repr(s) and r.mean() == s.mean() and r.std() == s.std()
            assert (r.accept_rate, r.divergences) == (s.accept_rate, s.divergences)
            for (k1, v1), (k2, v2) in zip(r.get_samples().items(), s.get_samples().items()):
                assert k1 == k2
                np.testing.assert_array_equal(v1, v2)
    for make_copy in (copy.copy, copy.deepcopy):
        assert repr(make_copy(results[1])) == repr(results[1])


def test_pickled_fit_is_about_the_size_of_its_draws():
    # Four chains of 500 draws of 8 parameters, 30 observations: the payload is the draws and
    # per-draw sampler statistics (a flag, two small counts and three floats) in binary, plus the
    # compiled model; its overhead on those raw bytes stays under 10%.
    fit = vorpex.sample(SPEC, chains=4, draws=500, warmup=100, seed=1, show_progress=False)
    n_draws = 4 * 500
    draws_bytes = n_draws * len(fit.mean()) * 8
    stats_bytes = n_draws * (3 * 8 + 3)
    data_bytes = (2 * N + N * 2) * 8  # x and y, and the matrix M
    size = len(pickle.dumps(fit, protocol=5))
    assert size <= 1.10 * (draws_bytes + stats_bytes + data_bytes)
    assert size >= draws_bytes


@pytest.mark.parametrize(
    "obj",
    [vorpex.ModelBuilder(), *(lambda b: [b.normal_prior("a", 0, 1), b.vector_normal_prior("w", 2),
                                         b.normal_prior("c", 0, 1) * "x"])(vorpex.ModelBuilder())],
    ids=lambda o: type(o).__name__,
)
def test_builder_and_handles_refuse(obj):
    name = type(obj).__name__
    for protocol in PROTOCOLS:
        with pytest.raises(TypeError, match=f"^cannot pickle '{name}' object: "):
            pickle.dumps(obj, protocol=protocol)
    with pytest.raises(TypeError, match=f"^cannot pickle '{name}' object"):
        copy.copy(obj)


def test_header_errors():
    data = payload(SPEC)
    cases = [
        (b"", "too short"),
        (b"\x01", "too short"),
        (bytes([data[0] + 1]) + data[1:], f"format {data[0] + 1} is not the format of this vorpex"),
        (data[:1] + bytes([9]) + data[2:], "unknown object kind 9"),
        (data + b"\x00", "trailing bytes"),
        # A length of 2**62 elements: refused before any allocation.
        (data[:2] + b"\x80\x80\x80\x80\x80\x80\x80\x80\x40", "a length exceeds the data"),
        (data[:2] + b"\xff" * 10, "does not fit in 64 bits"),
    ]
    for bad, fragment in cases:
        with pytest.raises(ValueError, match="^cannot unpickle vorpex data: .*" + fragment):
            vorpex._unpickle(bad)
    with pytest.raises(TypeError, match="'str' object is not an instance of 'bytes'"):
        vorpex._unpickle("abc")


def exercise(obj):
    """Every reading method of a restored object; they may refuse, but only with ValueError."""
    try:
        if isinstance(obj, vorpex.FitResult):
            obj.get_samples_2d(), obj.summary(), repr(obj)
            obj.posterior_predictive(n_samples=3)
        elif isinstance(obj, vorpex.BatchResult):
            obj.get_samples(), repr(obj)
        else:
            vorpex.sample_prior_predictive(obj, n_samples=3)
    except ValueError:
        pass


@pytest.mark.parametrize("kind", ["spec", "fit", "batch"])
def test_damaged_payloads_never_crash(kind):
    spec = small_spec()
    data = {"y": Y[:5]}
    obj = {
        "spec": lambda: SPEC,
        "fit": lambda: vorpex.sample(spec, data, chains=2, draws=3, warmup=5, show_progress=False),
        "batch": lambda: vorpex.batch_sample([(spec, data)], draws=3, warmup=5,
                                             show_progress=False)[0],
    }[kind]()
    good = payload(obj)
    # Every cut is refused.
    for n in range(len(good)):
        with pytest.raises(ValueError, match="^cannot unpickle vorpex data: "):
            vorpex._unpickle(good[:n])
    # Changed bytes give an equally well-formed object or a ValueError, never a crash or an
    # internal error.
    rng = random.Random(11)
    for _ in range(1500):
        bad = bytearray(good)
        for _ in range(rng.choice([1, 1, 2, 4])):
            bad[rng.randrange(2, len(bad))] = rng.randrange(256)
        try:
            restored = vorpex._unpickle(bytes(bad))
        except ValueError:
            continue
        exercise(restored)
