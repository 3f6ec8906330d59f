"""The flat, heavy-tailed and positive prior families: each samples its distribution, improper
priors give the exact posterior with a likelihood and refuse the prior predictive, the positive
ones serve as scales, and models using them survive pickling."""

import pickle

import numpy as np
import pytest
from scipy import stats

import vorpex

RNG = np.random.default_rng(22)
Y = RNG.normal(1.3, 2.0, size=25)
RUN = dict(chains=4, draws=2000, warmup=500, seed=5, show_progress=False)


def thinned(fit, name, step=5):
    """Every step-th draw of every chain: near-independent for a KS test."""
    return np.asarray(fit.get_samples_2d()[name])[:, ::step].ravel()


# A prior alone (no likelihood): the sampler's draws follow the family.
def half_t_cdf(nu, sigma):
    return lambda x: np.where(x > 0, 2.0 * stats.t.cdf(x, nu, 0.0, sigma) - 1.0, 0.0)


# name, declaration of "x", its distribution's cdf (rate and scale conventions as documented).
PROPER = [
    ("half_cauchy", lambda b: b.half_cauchy_prior("x", 1.5), stats.halfcauchy(scale=1.5).cdf),
    ("half_student_t", lambda b: b.half_student_t_prior("x", 3.0, 2.0), half_t_cdf(3.0, 2.0)),
    ("cauchy", lambda b: b.cauchy_prior("x", -1.0, 0.5), stats.cauchy(-1.0, 0.5).cdf),
    ("exponential", lambda b: b.exponential_prior("x", 4.0), stats.expon(scale=0.25).cdf),
    ("lognormal", lambda b: b.lognormal_prior("x", 0.3, 0.6),
     stats.lognorm(s=0.6, scale=np.exp(0.3)).cdf),
    ("inverse_gamma", lambda b: b.inverse_gamma_prior("x", 3.0, 2.0),
     stats.invgamma(3.0, scale=2.0).cdf),
    ("laplace", lambda b: b.laplace_prior("x", 0.5, 2.0), stats.laplace(0.5, 2.0).cdf),
]


@pytest.mark.parametrize("declare, cdf", [c[1:] for c in PROPER], ids=[c[0] for c in PROPER])
def test_a_prior_alone_is_sampled_as_its_distribution(declare, cdf):
    b = vorpex.ModelBuilder()
    declare(b)
    fit = vorpex.sample(b.build(), **RUN)
    assert stats.kstest(thinned(fit, "x"), cdf).pvalue > 1e-3
    prior = vorpex.sample_prior_predictive(b.build(), n_samples=4000, seed=3)["x"]
    assert stats.kstest(prior, cdf).pvalue > 1e-3


@pytest.mark.parametrize("declare, cdf", [c[1:] for c in PROPER], ids=[c[0] for c in PROPER])
def test_a_prior_used_with_matmul_is_a_vector_of_that_prior(declare, cdf):
    # Widened by @ into one coordinate per column: each entry has the prior's distribution.
    b = vorpex.ModelBuilder()
    x = declare(b)
    b.normal_likelihood("y", x @ "X", 1.0, "y")
    data = {"X": np.eye(3), "y": np.zeros(3)}
    prior = vorpex.sample_prior_predictive(b.build(), data, n_samples=2000, seed=4)
    for j in range(3):
        assert stats.kstest(prior[f"x[{j}]"], cdf).pvalue > 1e-3


def test_flat_prior_gives_the_exact_normal_mean_posterior():
    # y_i ~ N(mu, 2) with a flat prior on mu: mu | y ~ N(mean(y), 2 / sqrt(n)).
    b = vorpex.ModelBuilder()
    mu = b.flat_prior("mu")
    b.normal_likelihood("y", mu, 2.0, "y")
    fit = vorpex.sample(b.build(), {"y": Y}, **RUN)
    exact = stats.norm(Y.mean(), 2.0 / np.sqrt(Y.size))
    assert stats.kstest(thinned(fit, "mu"), exact.cdf).pvalue > 1e-3


def test_half_flat_scale_gives_the_exact_sigma_posterior():
    # y_i ~ N(0, s) with a flat prior on s > 0: p(s | y) is proportional to s^-n exp(-S / 2 s^2),
    # so s^2 | y ~ InvGamma((n - 1) / 2, S / 2) with S the sum of squares.
    b = vorpex.ModelBuilder()
    s = b.half_flat_prior("s")
    b.normal_likelihood("y", b.normal_prior("zero", 0.0, 1e-9), s, "y")
    fit = vorpex.sample(b.build(), {"y": Y}, **RUN)
    sq = np.sum(Y**2)
    exact = stats.invgamma((Y.size - 1) / 2, scale=sq / 2)
    assert stats.kstest(thinned(fit, "s") ** 2, exact.cdf).pvalue > 1e-3


def test_hierarchical_half_cauchy_scale():
    # tau ~ half-Cauchy(1) scales a non-centred normal with no data: tau keeps its prior, and the
    # child is tau times a standard normal; tau also serves as a likelihood sigma.
    b = vorpex.ModelBuilder()
    tau = b.half_cauchy_prior("tau", 1.0)
    b.normal_prior("theta", 0.0, tau, noncentered=True)
    b.half_student_t_prior("h", 4.0, tau)
    spec = b.build()
    fit = vorpex.sample(spec, **RUN)
    assert stats.kstest(thinned(fit, "tau"), stats.halfcauchy.cdf).pvalue > 1e-3
    prior = vorpex.sample_prior_predictive(spec, n_samples=4000, seed=8)
    assert stats.kstest(prior["tau"], stats.halfcauchy.cdf).pvalue > 1e-3
    assert stats.kstest(prior["theta"] / prior["tau"], stats.norm.cdf).pvalue > 1e-3
    assert stats.kstest(prior["h"] / prior["tau"], half_t_cdf(4.0, 1.0)).pvalue > 1e-3

    b = vorpex.ModelBuilder()
    mu = b.flat_prior("mu")
    sigma = b.half_cauchy_prior("sigma", 2.5)
    b.normal_likelihood("y", mu, sigma, "y")
    fit = vorpex.sample(b.build(), {"y": Y}, **RUN)
    assert fit.mean()["mu"] == pytest.approx(Y.mean(), abs=0.3)
    assert fit.mean()["sigma"] == pytest.approx(Y.std(), rel=0.2)


# Declaration of "c" given a positive parameter t, and the cdf of c's distribution at t.
GIVEN_T = [
    ("cauchy", lambda b, t: b.cauchy_prior("c", 1.0, t), lambda c, t: stats.cauchy.cdf(c, 1.0, t)),
    ("laplace", lambda b, t: b.laplace_prior("c", t, t), lambda c, t: stats.laplace.cdf(c, t, t)),
    ("lognormal", lambda b, t: b.lognormal_prior("c", 0.0, t),
     lambda c, t: stats.lognorm.cdf(c, s=t)),
    ("half_cauchy", lambda b, t: b.half_cauchy_prior("c", t),
     lambda c, t: stats.halfcauchy.cdf(c, scale=t)),
    ("half_student_t_nu", lambda b, t: b.half_student_t_prior("c", t, 1.0),
     lambda c, t: 2.0 * stats.t.cdf(c, t) - 1.0),
]


@pytest.mark.parametrize("declare, cdf", [g[1:] for g in GIVEN_T], ids=[g[0] for g in GIVEN_T])
def test_parameters_may_be_other_parameters(declare, cdf):
    # The prior predictive draws c given each draw of t: c's cdf at that t is uniform. Sampling
    # the same model gives the same joint distribution.
    b = vorpex.ModelBuilder()
    t = b.gamma_prior("t", 4.0, 4.0)
    declare(b, t)
    spec = b.build()
    prior = vorpex.sample_prior_predictive(spec, n_samples=4000, seed=6)
    assert stats.kstest(cdf(prior["c"], prior["t"]), "uniform").pvalue > 1e-3
    # Heavy tails given a moving scale mix slowly: every 20th of 4 x 4000 draws.
    fit = vorpex.sample(spec, **dict(RUN, draws=4000))
    c, t = thinned(fit, "c", 20), thinned(fit, "t", 20)
    assert stats.kstest(cdf(c, t), "uniform").pvalue > 1e-3


def test_a_positive_prior_may_serve_as_any_scale_and_a_real_one_may_not():
    for declare in (lambda b: b.exponential_prior("s", 1.0),
                    lambda b: b.lognormal_prior("s", 0.0, 1.0),
                    lambda b: b.inverse_gamma_prior("s", 2.0, 1.0)):
        b = vorpex.ModelBuilder()
        s = declare(b)
        b.normal_likelihood("y", b.normal_prior("m", 0.0, s), s, "y")
        vorpex.sample(b.build(), {"y": Y}, **dict(RUN, draws=100, warmup=100))
    b = vorpex.ModelBuilder()
    s = b.laplace_prior("s", 1.0, 1.0)
    b.normal_likelihood("y", b.flat_prior("m"), s, "y")
    with pytest.raises(ValueError, match="whose Laplace prior does not keep it positive"):
        vorpex.sample(b.build(), {"y": Y}, **RUN)


@pytest.mark.parametrize("declare, name", [
    (lambda b: b.flat_prior("b0"), "b0"),
    (lambda b: b.half_flat_prior("s"), "s"),
])
def test_prior_predictive_refuses_improper_priors(declare, name):
    b = vorpex.ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    declare(b)
    with pytest.raises(ValueError, match=f"^Parameter '{name}' has an improper .*flat prior"):
        vorpex.sample_prior_predictive(b.build(), n_samples=10)


def test_specs_and_fits_with_the_new_priors_pickle():
    b = vorpex.ModelBuilder(data={"y": Y})
    mu = b.flat_prior("mu")
    tau = b.half_cauchy_prior("tau", 1.0)
    b.half_student_t_prior("h", 3.0, tau)
    b.cauchy_prior("c", mu, tau)
    b.exponential_prior("e", 2.0)
    b.lognormal_prior("ln", 0.5, tau)
    b.inverse_gamma_prior("ig", 3.0, 2.0)
    b.laplace_prior("l", 0.0, tau)
    sigma = b.half_flat_prior("sigma")
    b.normal_likelihood("y", mu, sigma, "y")
    spec = b.build()
    again = pickle.loads(pickle.dumps(spec))
    run = dict(RUN, draws=200, warmup=200)
    fit = vorpex.sample(spec, **run)
    fit2 = vorpex.sample(again, **run)
    for k, v in fit.get_samples_2d().items():
        np.testing.assert_array_equal(v, fit2.get_samples_2d()[k])
    restored = pickle.loads(pickle.dumps(fit))
    assert restored.mean() == fit.mean()


def test_flat_priors_work_with_every_other_entry_point():
    import arviz as az

    b = vorpex.ModelBuilder()
    a = b.flat_prior("a")
    sigma = b.half_flat_prior("sigma")
    b.normal_likelihood("y", a + b.flat_prior("w") @ "X", sigma, "y")
    spec = b.build()
    X = RNG.normal(size=(Y.size, 2))
    data = {"X": X, "y": Y}
    fit = vorpex.sample(spec, data, **dict(RUN, draws=300, warmup=300))
    assert fit.posterior_predictive()["y"].shape[1] == Y.size
    idata = fit.to_arviz(include_log_likelihood=True)
    assert set(idata.posterior.data_vars) >= {"a", "sigma"}
    assert np.isfinite(az.loo(idata).elpd_loo)
    (res,) = vorpex.batch_sample([(spec, data)], draws=200, warmup=200, show_progress=False)
    assert np.isfinite(res.mean()["a"])
