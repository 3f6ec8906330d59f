"""Hierarchical vector priors (mu and sigma given by parameters) and the non-centred form."""

import pickle

import numpy as np
import pytest

import vorpex

Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
SIGMA = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
# Each school's known sigma enters by scaling: y_j / sigma_j ~ N(theta_j / sigma_j, 1) has the same
# posterior as y_j ~ N(theta_j, sigma_j).
DATA = {"X": np.diag(1.0 / SIGMA), "y": Y / SIGMA}


def eight_schools(noncentered, scalar_thetas=False):
    b = vorpex.ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 5.0)
    tau = b.half_normal_prior("tau", 5.0)
    if scalar_thetas:  # a scalar prior used with @ is widened to the matrix's 8 columns
        theta = b.normal_prior("theta", mu, tau, noncentered=noncentered)
    else:
        theta = b.vector_normal_prior("theta", 8, mu=mu, sigma=tau, noncentered=noncentered)
    b.normal_likelihood("y", theta @ "X", 1.0, "y")
    return b.build()


def quadrature_reference():
    """Posterior means and sds of mu and tau with theta integrated out analytically:
    y_j | mu, tau ~ N(mu, sigma_j^2 + tau^2), on a fine grid."""
    mus = np.linspace(-25.0, 35.0, 1201)
    taus = np.linspace(1e-6, 30.0, 1200)
    m, t = np.meshgrid(mus, taus, indexing="ij")
    lp = -0.5 * (m / 5.0) ** 2 - 0.5 * (t / 5.0) ** 2
    for yj, sj in zip(Y, SIGMA):
        v = sj**2 + t**2
        lp += -0.5 * np.log(v) - 0.5 * (yj - m) ** 2 / v
    w = np.exp(lp - lp.max())
    w /= w.sum()
    out = {}
    for name, g in (("mu", m), ("tau", t)):
        mean = float((w * g).sum())
        out[name] = (mean, float(np.sqrt((w * (g - mean) ** 2).sum())))
    return out


REF = quadrature_reference()
THETA = [f"theta[{j}]" for j in range(8)]


def thetas(draws):
    """The eight theta entries stacked on a last axis."""
    return np.stack([draws[k] for k in THETA], axis=-1)


def mcse(draws_2d):
    import arviz as az

    return float(az.mcse(np.asarray(draws_2d)[None, ...] if draws_2d.ndim == 1 else draws_2d))


@pytest.mark.parametrize("scalar_thetas", [False, True])
def test_noncentred_eight_schools_matches_the_exact_posterior_without_divergences(scalar_thetas):
    fit = vorpex.sample(eight_schools(True, scalar_thetas), data=DATA, chains=4, draws=2500,
                        warmup=1000, seed=3, show_progress=False, target_accept=0.95)
    idata = fit.to_arviz()
    assert int(idata.sample_stats.diverging.values.sum()) == 0
    post = fit.get_samples_2d()
    assert sorted(post) == ["mu", "tau", *THETA]  # z stays internal
    assert thetas(post).shape == (4, 2500, 8)
    for name in ("mu", "tau"):
        mean, sd = REF[name]
        err = mcse(post[name])
        assert abs(post[name].mean() - mean) < 4.0 * err + 0.02 * sd, name
        assert abs(post[name].std() - sd) < 0.08 * sd, name


def test_centred_and_noncentred_have_the_same_posterior():
    # The centred funnel needs small steps to be explored at all; with them both forms agree
    # with the exact posterior.
    fit = vorpex.sample(eight_schools(False), data=DATA, chains=4, draws=5000, warmup=2000,
                        seed=5, show_progress=False, target_accept=0.99)
    post = fit.get_samples_2d()
    for name in ("mu", "tau"):
        mean, sd = REF[name]
        assert abs(post[name].mean() - mean) < 4.0 * mcse(post[name]) + 0.02 * sd, name


def test_noncentred_draws_report_the_parameter_in_every_output():
    spec = eight_schools(True)
    fit = vorpex.sample(spec, data=DATA, chains=2, draws=300, warmup=300, seed=1,
                        show_progress=False)
    post = fit.get_samples_2d()
    # Each theta draw lies on the scale of the data, not of a standard normal z.
    assert np.std(thetas(post)) > 2.0
    idata = fit.to_arviz(include_ppc=True, include_log_likelihood=True)
    # The vector is one variable over its dimension; entry k is the coordinate theta[k].
    for j, k in enumerate(THETA):
        np.testing.assert_array_equal(idata.posterior["theta"].values[..., j], post[k])
    assert idata.posterior_predictive["y"].shape[-1] == 8
    # The pointwise log-likelihood is evaluated at theta itself.
    theta = thetas(post)[0, 0]
    expected = -0.5 * (DATA["y"] - theta / SIGMA) ** 2 - 0.5 * np.log(2 * np.pi)
    np.testing.assert_allclose(idata.log_likelihood["y"].values[0, 0], expected, rtol=1e-9)
    restored = pickle.loads(pickle.dumps(fit))
    np.testing.assert_array_equal(thetas(restored.get_samples_2d()), thetas(post))
    np.testing.assert_allclose(restored.posterior_predictive(seed=2)["y"],
                               fit.posterior_predictive(seed=2)["y"])


def test_prior_predictive_of_both_forms_is_the_same_distribution():
    centred = vorpex.sample_prior_predictive(eight_schools(False), data=DATA, n_samples=4000,
                                             seed=9)
    noncentred = vorpex.sample_prior_predictive(eight_schools(True), data=DATA, n_samples=4000,
                                                seed=9)
    # The same generator stream: theta = mu + tau * z either way.
    for key in ("mu", "tau", *THETA, "y"):
        np.testing.assert_allclose(noncentred[key], centred[key], rtol=1e-12, atol=1e-12)
    z = (thetas(centred) - centred["mu"][:, None]) / centred["tau"][:, None]
    assert abs(z.mean()) < 0.03 and abs(z.std() - 1.0) < 0.03


def test_batch_sample_takes_hierarchical_models():
    (res,) = vorpex.batch_sample([(eight_schools(True), DATA)], draws=400, warmup=300, seed=2,
                                 show_progress=False)
    assert abs(res.mean()["mu"] - REF["mu"][0]) < 1.5


@pytest.mark.parametrize(
    "declare, error, message",
    [
        (lambda b, m, s: b.vector_normal_prior("w", 3, mu=m, sigma=m), ValueError,
         "Prior 'w': 'sigma' names parameter 'm', whose normal prior does not keep it positive"),
        (lambda b, m, s: b.normal_prior("w", m, s, noncentered=1), TypeError,
         "argument 'noncentered': 'int' object is not an instance of 'bool'"),
        (lambda b, m, s: b.vector_normal_prior("w", 3, mu="m"), ValueError,
         "'mu' must be a float, a ParamRef or an Expr"),
        (lambda b, m, s: b.vector_normal_prior("w", 3, 0.0, 1.0, True), TypeError,
         r"^ModelBuilder\.vector_normal_prior\(\) takes at most 4 positional arguments \(5 given\)$"),
    ],
)
def test_bad_hierarchical_declarations(declare, error, message):
    b = vorpex.ModelBuilder()
    m = b.normal_prior("m", 0.0, 1.0)
    s = b.half_normal_prior("s", 1.0)
    with pytest.raises(error, match=message):
        declare(b, m, s)
        vorpex.sample_prior_predictive(b.build(), n_samples=2)
