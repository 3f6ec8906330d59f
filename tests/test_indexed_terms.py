"""Indexed group terms vec[key] and vec[key] * "x" in mean expressions: the same posterior as the
model written with indicator columns, every likelihood family and entry point, bad index keys."""

import pickle

import numpy as np
import pytest

import vorpex


def grouped_data(seed, groups, n, family="normal", slopes=False):
    """Observations in `groups` groups of uneven size (every group has at least one), a 0/1
    covariate `floor`, the group numbers in `g` (int64) and one indicator column per group."""
    rng = np.random.default_rng(seed)
    weights = rng.lognormal(0.0, 1.0, groups)
    sizes = rng.multinomial(n - groups, weights / weights.sum()) + 1
    g = rng.permutation(np.repeat(np.arange(groups), sizes)).astype(np.int64)
    floor = rng.binomial(1, 0.25, n).astype(float)
    a = rng.normal(0.8, 0.4, groups)
    b = rng.normal(-0.6, 0.3, groups) if slopes else np.full(groups, -0.6)
    eta = a[g] + b[g] * floor
    if family == "normal":
        y = eta + rng.normal(0.0, 0.7, n)
    else:
        y = rng.poisson(np.exp(eta)).astype(float)
    data = {"g": g, "floor": floor, "y": y}
    for j in range(groups):
        data[f"c{j}"] = (g == j).astype(float)
        if slopes:
            data[f"f{j}"] = data[f"c{j}"] * floor
    return data


def grouped_model(groups, family, slopes, indexed, noncentered=False):
    """a[g] (+ b[g] * floor, else beta * floor) with a_j ~ normal(mu_a, sigma_a), written with the
    index or with one scalar prior and indicator column per group (as the peer benchmark's
    radon_county is). Both give the names a[0], a[1], ..."""
    b = vorpex.ModelBuilder()
    mu_a = b.normal_prior("mu_a", 1.0, 1.0)
    sigma_a = b.half_normal_prior("sigma_a", 1.0)
    if indexed:
        a = b.vector_normal_prior("a", groups, mu_a, sigma_a, noncentered=noncentered)
        mu = a["g"]
        if slopes:
            mu = mu + b.vector_normal_prior("b", groups, 0.0, 1.0)["g"] * "floor"
    else:
        mu = None
        for j in range(groups):
            term = b.normal_prior(f"a[{j}]", mu_a, sigma_a, noncentered=noncentered) * f"c{j}"
            mu = term if mu is None else mu + term
        if slopes:
            for j in range(groups):
                mu = mu + b.normal_prior(f"b[{j}]", 0.0, 1.0) * f"f{j}"
    if not slopes:
        mu = mu + b.normal_prior("beta", 0.0, 10.0) * "floor"
    if family == "normal":
        b.normal_likelihood("y", mu, b.half_normal_prior("sigma_y", 1.0), "y")
    else:
        b.poisson_log_likelihood("y", mu, "y")
    return b.build()


@pytest.mark.parametrize(
    "groups, n, family, slopes, noncentered",
    [
        (85, 919, "normal", False, False),  # radon by county: 85 intercepts over 919 houses
        (85, 919, "normal", False, True),  # the same, non-centred indexed against centred columns
        (8, 240, "normal", True, False),  # varying slopes
        (12, 300, "poisson_log", False, False),  # group intercepts of a count model
    ],
    ids=["radon-intercepts", "radon-noncentred", "varying-slopes", "poisson-intercepts"],
)
def test_indexed_model_has_the_posterior_of_the_indicator_model(groups, n, family, slopes,
                                                                noncentered):
    data = grouped_data(3, groups, n, family, slopes)
    fits = [
        vorpex.sample(grouped_model(groups, family, slopes, indexed, noncentered and indexed),
                      data=data, chains=2, draws=500, warmup=500, seed=8, show_progress=False)
        for indexed in (True, False)
    ]
    stats = [{d["name"]: d for d in fit.diagnostics()} for fit in fits]
    assert stats[0].keys() == stats[1].keys()
    worst = 0.0
    for name, d in stats[0].items():
        e = stats[1][name]
        assert d["r_hat"] < 1.05 and e["r_hat"] < 1.05, name
        se = np.hypot(d["mcse_mean"], e["mcse_mean"])
        worst = max(worst, abs(d["mean"] - e["mean"]) / se)
        assert d["std"] == pytest.approx(e["std"], rel=0.25), name
    # Up to ~100 parameters compared: 4.5 standard errors leaves a false alarm below 1 in 1000.
    assert worst < 4.5


def small_model(data):
    """a[g] + b[g] * x with a Poisson-log likelihood over y."""
    b = vorpex.ModelBuilder(data)
    a = b.vector_normal_prior("a", 3, 0.0, 1.0)
    slope = b.vector_normal_prior("b", 3, 0.0, 0.5)
    b.poisson_log_likelihood("y", a["g"] + slope["g"] * "x", "y")
    return b.build()


def stack(draws, name, k=3):
    """Entries name[0], ..., name[k-1] of a dict of draws, stacked along a last axis."""
    return np.stack([np.asarray(draws[f"{name}[{j}]"]) for j in range(k)], axis=-1)


SMALL = {
    "g": np.array([0, 2, 1, 2, 0, 2, 1, 1], dtype=np.int32),
    "x": np.linspace(-1.0, 1.0, 8),
    "y": np.array([1, 4, 0, 6, 2, 3, 1, 0], dtype=np.int64),
}


def test_index_keys_work_through_every_entry_point():
    spec = small_model(SMALL)
    fit = vorpex.sample(spec, chains=2, draws=100, warmup=100, seed=5, show_progress=False)
    # The posterior predictive replicates from each row's own group entry.
    ppc = fit.posterior_predictive(n_samples=50, seed=1)["y"]
    assert ppc.shape == (50, 8) and ppc.dtype == np.int64
    prior = vorpex.sample_prior_predictive(spec, n_samples=400, seed=2)
    assert prior["y"].shape == (400, 8)
    rate = np.exp(stack(prior, "a")[:, SMALL["g"]] + stack(prior, "b")[:, SMALL["g"]] * SMALL["x"])
    np.testing.assert_allclose(prior["y"].mean(0), rate.mean(0), rtol=0.3)

    # Pointwise log-likelihood: the Poisson mass at each row's own rate.
    from scipy import stats

    ll = fit.to_arviz(include_log_likelihood=True).log_likelihood["y"].values
    draws = fit.get_samples()
    eta = stack(draws, "a")[..., SMALL["g"]] + stack(draws, "b")[..., SMALL["g"]] * SMALL["x"]
    np.testing.assert_allclose(ll.reshape(-1, 8), stats.poisson.logpmf(SMALL["y"], np.exp(eta)),
                               rtol=1e-9)

    # Pickled specs and fits keep the decoded index.
    again = pickle.loads(pickle.dumps(spec))
    refit = vorpex.sample(again, chains=2, draws=100, warmup=100, seed=5, show_progress=False)
    np.testing.assert_array_equal(stack(refit.get_samples(), "a"), stack(draws, "a"))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(fit)).posterior_predictive(
        n_samples=50, seed=1)["y"], ppc)

    # batch_sample: each model reads its own index (model k runs with seed + k, so the second
    # model's draws are those of a batch of it alone with seed 4).
    other = dict(SMALL, g=SMALL["g"][::-1].copy())
    batch = vorpex.batch_sample([(spec, SMALL), (spec, other)], draws=200, warmup=200, seed=3,
                                show_progress=False)
    single = vorpex.batch_sample([(spec, other)], draws=200, warmup=200, seed=4,
                                 show_progress=False)
    np.testing.assert_array_equal(stack(batch[1].get_samples(), "a"),
                                  stack(single[0].get_samples(), "a"))
    assert not np.array_equal(stack(batch[0].get_samples(), "a"),
                              stack(batch[1].get_samples(), "a"))


def test_float_and_integer_index_arrays_give_the_same_draws():
    fits = []
    for g in (SMALL["g"], SMALL["g"].astype(np.int64), SMALL["g"].astype(np.float64)):
        fit = vorpex.sample(small_model(dict(SMALL, g=g)), chains=1, draws=30, warmup=30, seed=4,
                            show_progress=False)
        fits.append(fit.get_samples_2d())
    for other in fits[1:]:
        for key, draws in fits[0].items():
            np.testing.assert_array_equal(other[key], draws)


@pytest.mark.parametrize(
    "g, message",
    [
        ([0, 1, 3, 0], r"Index key 'g' of a\['g'\] holds 3.0 at index 2; each value must be an "
                       r"integer in \[0, 3\), a position in vector param 'a'"),
        ([0, -1, 2, 0], r"Index key 'g' of a\['g'\] holds -1.0 at index 1"),
        ([0, 1, 1.5, 0], r"holds 1.5 at index 2"),
        ([0, 1, 2, np.nan], r"holds nan at index 3"),
        (np.array([2, 0, 9, 1], dtype=np.int64), r"holds 9.0 at index 2"),
        ([0, 1, 2], r"Index key 'g' has length 3 but likelihood 'y' has 4 observations "
                    r"\(the length of observed data key 'y'\)"),
        (None, r"Missing data key: g"),
    ],
    ids=["past-the-end", "negative", "non-integer", "nan", "int64-past-the-end", "length",
         "missing"],
)
def test_bad_index_keys_are_refused_at_compilation(g, message):
    b = vorpex.ModelBuilder()
    a = b.vector_normal_prior("a", 3, 0.0, 1.0)
    b.normal_likelihood("y", a["g"], 1.0, "y")
    data = {"y": np.zeros(4)}
    if g is not None:
        data["g"] = np.asarray(g) if isinstance(g, np.ndarray) else np.asarray(g, dtype=float)
    with pytest.raises(ValueError, match=message):
        vorpex.sample(b.build(), data=data, chains=1, draws=5, warmup=5, show_progress=False)
    with pytest.raises(ValueError, match=message):
        vorpex.sample_prior_predictive(b.build(), data=data, n_samples=5)


def test_index_keys_are_checked_against_bound_data_at_declaration():
    b = vorpex.ModelBuilder({"g": np.zeros(2), "x": np.ones(2), "y": np.ones(2)})
    a = b.vector_normal_prior("a", 2, 0.0, 1.0)
    with pytest.raises(ValueError, match=r"data key 'h' not found in bound data"):
        b.normal_likelihood("y", a["h"], 1.0, "y")
    with pytest.raises(ValueError, match=r"data key 'z' not found in bound data"):
        b.normal_likelihood("y", a["g"] * "z", 1.0, "y")
