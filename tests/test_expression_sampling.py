"""Sampling models written with general expressions: derived quantities in every view of a fit,
likelihoods of their own lengths, vector priors with per-entry means, values outside a function's
domain, and the problems build() finds in the bound data (shapes named on both sides)."""

import pickle
import warnings

import numpy as np
import pytest

import vorpex
import vorpex.math as vm

QUIET = dict(show_progress=False)


def test_derived_quantities_are_drawn_with_every_kept_draw():
    rng = np.random.default_rng(4)
    x = rng.normal(size=30)
    b = vorpex.ModelBuilder({"x": x, "y": 1.0 + 0.5 * x + rng.normal(size=30) * 0.3,
                             "grid": np.array([-1.0, 0.0, 2.0])})
    a = b.normal_prior("a", 0.0, 2.0)
    s = b.normal_prior("s", 0.0, 2.0)
    sigma = b.half_normal_prior("sigma", 1.0)
    b.deterministic("ratio", a / vm.exp(sigma))
    b.deterministic("line", a + s * b.data("grid"))  # a column of the grid's length
    b.normal_likelihood("y", a + s * "x", sigma, "y")
    spec = b.build()
    fit = vorpex.sample(spec, chains=2, draws=200, warmup=200, seed=3, thin=2, **QUIET)
    d = fit.get_samples()
    np.testing.assert_allclose(d["ratio"], d["a"] / np.exp(d["sigma"]), rtol=1e-14)
    for j, g in enumerate([-1.0, 0.0, 2.0]):
        np.testing.assert_allclose(d[f"line[{j}]"], d["a"] + d["s"] * g, rtol=1e-13, atol=1e-15)
    assert d["ratio"].shape == (200,)
    assert "line[2]" in fit.summary()
    post = fit.to_arviz().posterior
    assert post["line"].shape == (2, 100, 3)
    back = pickle.loads(pickle.dumps(fit))
    np.testing.assert_array_equal(back.get_samples()["line[1]"], d["line[1]"])
    assert fit.posterior_predictive(n_samples=4, seed=1)["y"].shape == (4, 30)
    (batch,) = vorpex.batch_sample([(spec, {})], 100, 100, 5, False)
    bd = batch.get_samples()
    np.testing.assert_allclose(bd["ratio"], bd["a"] / np.exp(bd["sigma"]), rtol=1e-14)


def test_likelihoods_of_their_own_lengths_give_the_exact_posterior():
    # Two normal samples of different sizes with one unknown mean and known sigma: the exact
    # posterior of the mean is normal.
    rng = np.random.default_rng(8)
    y1, y2 = rng.normal(1.0, 1.0, size=5), rng.normal(1.0, 2.0, size=12)
    b = vorpex.ModelBuilder({"y1": y1, "y2": y2})
    m = b.normal_prior("m", 0.0, 10.0)
    b.normal_likelihood("first", m, 1.0, "y1")
    b.normal_likelihood("second", m, 2.0, "y2")
    fit = vorpex.sample(b.build(), chains=4, draws=2000, seed=2, **QUIET)
    precision = 1 / 100 + 5 / 1.0 + 12 / 4.0
    mean = (y1.sum() / 1.0 + y2.sum() / 4.0) / precision
    (diag,) = fit.diagnostics()
    assert abs(diag["mean"] - mean) < 4 * diag["mcse_mean"]
    assert abs(diag["std"] / precision ** -0.5 - 1) < 0.1
    ll = fit.to_arviz(include_log_likelihood=True).log_likelihood
    assert ll["first"].shape[-1] == 5 and ll["second"].shape[-1] == 12


def test_a_scale_of_per_observation_values_draws_each_row_with_its_own():
    sigma = np.array([0.1, 1.0, 10.0])
    b = vorpex.ModelBuilder({"y": np.zeros(3), "sigma": sigma})
    mu = b.normal_prior("mu", 0.0, 1.0)
    b.normal_likelihood("y", mu, b.data("sigma"), "y")
    fit = vorpex.sample(b.build(), chains=2, draws=1000, seed=1, **QUIET)
    rep = fit.posterior_predictive(seed=2)["y"] - fit.get_samples()["mu"][:, None]
    np.testing.assert_allclose(rep.std(axis=0), sigma, rtol=0.1)


def test_the_prior_predictive_runs_general_means():
    b = vorpex.ModelBuilder({"x": np.array([0.0, 1.0, 2.0]), "k": np.zeros(3)})
    a = b.normal_prior("a", 0.0, 0.1)
    b.poisson_log_likelihood("k", vm.log(vm.exp(a) * 2.0 + b.data("x")), "k")
    draws = vorpex.sample_prior_predictive(b.build(), n_samples=4000, seed=3)
    # E k_i = E[2 e^a] + x_i, with a ~ N(0, 0.1).
    np.testing.assert_allclose(draws["k"].mean(axis=0), 2 * np.exp(0.005) + np.array([0, 1, 2]),
                               rtol=0.05)


def test_values_outside_a_functions_domain_reject_the_point():
    # log(a) for a normal a: half the space has no density, and the draws stay where it has.
    b = vorpex.ModelBuilder({"y": np.array([0.5, 1.5, 1.0])})
    a = b.normal_prior("a", 1.0, 1.0)
    b.normal_likelihood("y", vm.log(a) + 1.0, 1.0, "y")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = vorpex.sample(b.build(), chains=2, draws=300, seed=4, init={"a": 1.0}, **QUIET)
    assert (fit.get_samples()["a"] > 0).all()


DATA = {"y": np.zeros(4), "x": np.arange(4.0), "u": np.ones(3), "g": np.array([0, 1, 2, 0])}


def refused(declare):
    b = vorpex.ModelBuilder(DATA)
    declare(b)
    with pytest.raises(ValueError) as info:
        b.build()
    return str(info.value)


@pytest.mark.parametrize("declare, message", [
    (lambda b: b.normal_likelihood("y", b.normal_prior("a", 0, 1) * b.data("x") + b.data("u"), 1.0, "y"),
     "Data key 'u' has length 3 but likelihood 'y' has 4 observations (the length of observed "
     "data key 'y')"),
    (lambda b: b.normal_likelihood("y", vm.exp(b.data("x")) * b.data("u"), 1.0, "y"),
     "Likelihood 'y': data key 'x' has length 4 but data key 'u' has length 3; columns combined "
     "elementwise need one length"),
    (lambda b: b.normal_likelihood("y", b.vector_normal_prior("v", 3), 1.0, "y"),
     "Likelihood 'y': 'mean' is a column of 3 entries (vector parameter 'v' has 3 entries) but "
     "the likelihood has 4 observations (the length of observed data key 'y')"),
    (lambda b: b.normal_likelihood("y", 0.0, b.data("u"), "y"),
     "Data key 'u' has length 3 but likelihood 'y' has 4 observations (the length of observed "
     "data key 'y')"),
    (lambda b: b.vector_normal_prior("v", 2, mu=b.data("u")),
     "Prior 'v': 'mu' is a column of 3 entries (data key 'u' has length 3) but the vector has 2 "
     "entries"),
    (lambda b: b.normal_prior("a", b.data("u"), 1.0),
     "Prior 'a': 'mu' must be a scalar, got a column (data key 'u' has length 3)"),
    (lambda b: b.vector_normal_prior("v", 3, mu=b.data("u"), noncentered=True),
     "Prior 'v': noncentered=True needs mu and sigma given as numbers or parameters"),
    (lambda b: b.normal_likelihood("y", 0.0, -2.0 + vm.exp(b.normal_prior("a", 0, 1)) * 0.0 - 1.0, "y"),
     None),  # not a constant: refused at run time, not here
    (lambda b: b.deterministic("d", b.data("x") + b.data("u")),
     "Deterministic 'd': data key 'u' has length 3 but data key 'x' has length 4; columns "
     "combined elementwise need one length"),
])
def test_build_refuses_what_the_bound_data_rules_out(declare, message):
    if message is None:
        b = vorpex.ModelBuilder(DATA)
        declare(b)
        b.build()
        return
    assert refused(declare).startswith(message)


def test_a_group_level_expression_is_read_at_each_rows_group():
    # y_i ~ normal(z[g_i] + c * u[g_i], 1): the group-level column z + c u gathered by g.
    rng = np.random.default_rng(6)
    u, g = rng.normal(size=4), rng.integers(0, 4, size=40)
    b = vorpex.ModelBuilder({"y": rng.normal(size=40), "u": u, "g": g})
    z = b.vector_normal_prior("z", 4)
    c = b.normal_prior("c", 0.0, 1.0)
    b.normal_likelihood("y", (z + c * b.data("u"))["g"], 1.0, "y")
    spec = b.build()
    assert "(z + c * u)[g]" in repr(spec)
    fit = vorpex.sample(spec, chains=2, draws=100, warmup=100, seed=2, **QUIET)
    d = fit.get_samples()
    zs = np.stack([d[f"z[{j}]"] for j in range(4)], axis=1)
    mean = (zs + d["c"][:, None] * u)[:, g]
    ll = fit.to_arviz(include_log_likelihood=True).log_likelihood["y"].values.reshape(200, 40)
    want = -0.5 * np.log(2 * np.pi) - 0.5 * (fit_y(fit) - mean) ** 2
    np.testing.assert_allclose(ll, want, rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError, match=r"Index key 'g' holds 4.0 at index 0; each value must be an "
                                         r"integer in \[0, 3\)"):
        bad = vorpex.ModelBuilder({"y": np.zeros(2), "g": np.array([4, 0])})
        w = bad.vector_normal_prior("w", 3)
        bad.normal_likelihood("y", (w + 0.0)["g"], 1.0, "y")
        bad.build()


def fit_y(fit):
    return np.asarray(fit.to_arviz().observed_data["y"].values)
