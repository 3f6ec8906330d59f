"""Bernoulli and Poisson parameters are sampled as discrete values: prior-only models, a Bernoulli
indicator and a Poisson count in a mean against exact posteriors, both samplers and the batch."""

import math

import numpy as np
import pytest
from scipy.stats import multivariate_normal

import vorpex


def diag(fit):
    return {d["name"]: d for d in fit.diagnostics()}


def near(value, truth, mcse, k=5.0):
    return abs(value - truth) < k * mcse, (value, truth, mcse)


def prior_spec():
    b = vorpex.ModelBuilder()
    b.bernoulli_prior("b", 0.3)
    k = b.poisson_prior("k", 4.0)
    b.normal_prior("a", k, 1.0)  # a count as a location hyperparameter: a ~ N(k, 1)
    return b.build()


@pytest.mark.parametrize("sampler", ["nuts", "hmc"])
def test_discrete_priors_give_integer_draws_with_the_prior_moments(sampler):
    fit = vorpex.sample(prior_spec(), chains=4, draws=2000, warmup=500, seed=3, sampler=sampler,
                        show_progress=False)
    s = fit.get_samples()
    assert set(np.unique(s["b"])) <= {0.0, 1.0}
    assert np.all(s["k"] >= 0) and np.all(s["k"] == np.round(s["k"]))
    d = diag(fit)
    assert near(d["b"]["mean"], 0.3, d["b"]["mcse_mean"])
    assert near(d["k"]["mean"], 4.0, d["k"]["mcse_mean"])
    # Var k = 4; the sample variance's standard error is about sqrt((mu4 - sigma^4) / ESS) with
    # mu4 = lambda (1 + 3 lambda) = 52.
    assert near(s["k"].var(), 4.0, math.sqrt(36.0 / d["k"]["ess_bulk"]))
    # a ~ N(k, 1): E a = 4 and Var a = 1 + 4.
    assert near(d["a"]["mean"], 4.0, d["a"]["mcse_mean"])
    assert near(s["a"].var(), 5.0, 5.0 * math.sqrt(2.0 / d["a"]["ess_bulk"]))
    # The step size adapts to a alone; the draws are those of a well-behaved continuous chain.
    assert all(0.15 < e < 3.0 for e in fit.step_sizes())
    assert not fit.to_arviz().sample_stats["diverging"].values.any()


def test_exports_keep_the_integers():
    fit = vorpex.sample(prior_spec(), chains=2, draws=200, warmup=200, seed=5, show_progress=False)
    post = fit.to_arviz().posterior
    for name in ("b", "k"):
        v = post[name].values
        assert v.shape == (2, 200) and np.array_equal(v, np.round(v))
        np.testing.assert_array_equal(v.reshape(-1), fit.get_samples()[name])
    line = next(l for l in fit.summary().splitlines() if l.startswith("b "))
    assert line.split()[3:5] == ["0.0000", "1.0000"]  # hdi_3% and hdi_97% are the two values


def test_a_model_of_discrete_parameters_only_runs_sweeps():
    b = vorpex.ModelBuilder()
    b.bernoulli_prior("b", 0.3)
    b.poisson_prior("k", 4.0)
    spec = b.build()
    fit = vorpex.sample(spec, chains=2, draws=3000, warmup=100, seed=9, show_progress=False)
    d = diag(fit)
    assert near(d["b"]["mean"], 0.3, d["b"]["mcse_mean"])
    assert near(d["k"]["mean"], 4.0, d["k"]["mcse_mean"])
    # No continuous transition: no step size and no acceptance statistic.
    assert all(math.isnan(x) for x in fit.step_sizes() + fit.accept_rates())
    assert fit.divergences() == [0, 0]
    [batch] = vorpex.batch_sample([(spec, {})], draws=3000, warmup=100, seed=9, show_progress=False)
    # Model 0 of a batch runs chain 0's generator: the same sweeps, the same draws.
    np.testing.assert_array_equal(batch.get_samples()["k"], fit.get_samples()["k"][:3000])


def indicator_data():
    rng = np.random.default_rng(2)
    x = rng.normal(size=30)
    y = 1.0 + 0.3 * x + rng.normal(size=30)
    return {"x": x, "y": y}


def indicator_exact(x, y, p=0.5, sa=2.0):
    """P(b = 1 | y) and E[a | y] for a ~ N(0, sa), b ~ Bernoulli(p), y ~ N(a + b x, 1): given b,
    y is normal with covariance I + sa^2 11' (a integrated out), and a | b, y is normal."""
    n = len(y)
    cov = np.eye(n) + sa**2 * np.ones((n, n))
    l1 = math.log(p) + multivariate_normal.logpdf(y, mean=x, cov=cov)
    l0 = math.log(1 - p) + multivariate_normal.logpdf(y, mean=np.zeros(n), cov=cov)
    p1 = 1.0 / (1.0 + math.exp(l0 - l1))
    v = 1.0 / (1.0 / sa**2 + n)
    a1, a0 = v * np.sum(y - x), v * np.sum(y)
    return p1, p1 * a1 + (1 - p1) * a0


@pytest.mark.parametrize("sampler", ["nuts", "hmc"])
def test_bernoulli_indicator_matches_the_conjugate_posterior(sampler):
    data = indicator_data()
    p1, mean_a = indicator_exact(data["x"], data["y"])
    assert 0.2 < p1 < 0.8  # the data leave the indicator uncertain, so the test has teeth
    b = vorpex.ModelBuilder(data=data)
    a = b.normal_prior("a", 0.0, 2.0)
    ind = b.bernoulli_prior("b", 0.5)
    b.normal_likelihood("y", a + ind * "x", 1.0, "y")
    fit = vorpex.sample(b.build(), chains=4, draws=3000, warmup=500, seed=1, sampler=sampler,
                        show_progress=False)
    d = diag(fit)
    assert near(d["b"]["mean"], p1, d["b"]["mcse_mean"])
    assert near(d["a"]["mean"], mean_a, d["a"]["mcse_mean"])
    assert d["b"]["r_hat"] < 1.01 and d["a"]["r_hat"] < 1.01


def test_poisson_count_in_a_mean_matches_the_enumerated_posterior():
    # a ~ N(0, 2), k ~ Poisson(3), y ~ N(a + k x, 1): enumerate k (a integrated out) until the
    # remaining mass is below 1e-12.
    rng = np.random.default_rng(4)
    x = 0.3 * rng.normal(size=25)
    y = 0.5 + 2.0 * x + rng.normal(size=25)
    n, sa, lam = len(y), 2.0, 3.0
    cov = np.eye(n) + sa**2 * np.ones((n, n))
    ks = np.arange(0, 60)
    logw = np.array([k * math.log(lam) - lam - math.lgamma(k + 1)
                     + multivariate_normal.logpdf(y, mean=k * x, cov=cov) for k in ks])
    w = np.exp(logw - logw.max())
    w /= w.sum()
    assert w[-1] < 1e-12
    v = 1.0 / (1.0 / sa**2 + n)
    mean_a = sum(wk * v * np.sum(y - k * x) for k, wk in zip(ks, w))
    mean_k = float(np.sum(ks * w))

    b = vorpex.ModelBuilder(data={"x": x, "y": y})
    a = b.normal_prior("a", 0.0, sa)
    k = b.poisson_prior("k", lam)
    b.normal_likelihood("y", a + k * "x", 1.0, "y")
    fit = vorpex.sample(b.build(), chains=4, draws=3000, warmup=500, seed=6, show_progress=False)
    s, d = fit.get_samples(), diag(fit)
    assert near(d["k"]["mean"], mean_k, d["k"]["mcse_mean"])
    assert near(d["a"]["mean"], mean_a, d["a"]["mcse_mean"])
    # The whole distribution of k: every count's frequency against its probability.
    counts = np.bincount(s["k"].astype(int), minlength=len(ks))[: len(ks)] / s["k"].size
    se = np.sqrt(w * (1 - w) / d["k"]["ess_bulk"]) + 1e-4
    assert np.all(np.abs(counts - w) < 5 * se), np.c_[ks, counts, w][:12]
    # Posterior predictive draws use the integer counts.
    assert fit.posterior_predictive()["y"].shape == (s["k"].size, n)
