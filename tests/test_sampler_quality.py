"""Sampler quality on models that catch a poorly adapted sampler: coordinates of very different
scales, a parameter rescaled by 1e-4, and a bounded ridge whose chains used to end warm-up with a
step size they could not sustain."""

import numpy as np
import pytest

import vorpex


def diag(fit):
    return {d["name"]: d for d in fit.diagnostics()}


def gradients(fit):
    return float(fit.to_arviz().sample_stats["n_steps"].values.sum())


def divergent_draws(fit):
    return int(fit.to_arviz().sample_stats["diverging"].values.sum())


def test_mixed_scales_are_sampled_alike():
    # Standard deviations 100 and 0.01 beside six t_3 coordinates: once the metric is adapted,
    # every coordinate looks alike to the sampler, so the widest and the narrowest get about the
    # same effective sample size from the same gradients.
    pytest.importorskip("arviz")
    b = vorpex.ModelBuilder()
    b.normal_prior("wide", 0.0, 100.0)
    b.normal_prior("narrow", 0.0, 0.01)
    for i in range(6):
        b.student_t_prior(f"t{i}", 3.0, 0.0, 1.0)
    fit = vorpex.sample(b.build(), chains=4, draws=1000, warmup=1000, seed=11, show_progress=False)
    d = diag(fit)
    s = fit.get_samples()
    assert divergent_draws(fit) == 0
    for name, sd in (("wide", 100.0), ("narrow", 0.01)):
        assert abs(d[name]["mean"]) < 4 * d[name]["mcse_mean"], name
        assert abs(s[name].std() / sd - 1.0) < 0.08, name
        assert d[name]["r_hat"] < 1.01
    # t_3 quartiles are +-0.7649.
    pooled = np.concatenate([s[f"t{i}"] for i in range(6)])
    assert np.quantile(pooled, 0.75) == pytest.approx(0.7649, abs=0.05)
    assert np.quantile(pooled, 0.25) == pytest.approx(-0.7649, abs=0.05)
    ratio = d["wide"]["ess_bulk"] / d["narrow"]["ess_bulk"]
    assert 2 / 3 < ratio < 3 / 2, ratio
    # Not by sampling both badly: above 0.1 effective draws per gradient for the normals.
    assert min(d["wide"]["ess_bulk"], d["narrow"]["ess_bulk"]) / gradients(fit) > 0.1


def test_rescaling_a_parameter_leaves_the_efficiency_alone():
    # y = a + b x + noise, and its twin with x multiplied by 1e4 (so b and its prior are 1e-4 as
    # large). A metric regularised towards an absolute variance would swamp b's posterior
    # variance (about 1e-11) and force tiny steps; a scale-free one samples both alike.
    pytest.importorskip("arviz")
    rng = np.random.default_rng(1)
    x = rng.normal(size=100)
    y = 1.0 + 2.0 * x + rng.normal(scale=0.5, size=100)

    def efficiency(scale):
        total_ess = total_grads = 0.0
        for seed in range(3):
            b = vorpex.ModelBuilder()
            a = b.normal_prior("a", 0.0, 10.0)
            slope = b.normal_prior("b", 0.0, 10.0 * scale)
            sigma = b.half_normal_prior("sigma", 5.0)
            b.normal_likelihood("y", a + slope * "x", sigma, "y")
            fit = vorpex.sample(b.build(), data={"x": x / scale, "y": y}, chains=4, draws=1000,
                                warmup=1000, seed=seed, show_progress=False)
            total_ess += min(d["ess_bulk"] for d in fit.diagnostics())
            total_grads += gradients(fit)
        return total_ess / total_grads

    ratio = efficiency(1e-4) / efficiency(1.0)
    assert 0.75 < ratio < 1 / 0.75, ratio


def test_bounded_ridge_converges_on_every_seed():
    # y ~ N(p x + g + u, sigma) with p ~ Beta(2, 2), g ~ Gamma(2, 1), u ~ Uniform(0, 1): g and u
    # enter only through their sum. A chain that ends warm-up with a step size it cannot sustain
    # sticks (R-hat 1.11 and divergent draws were seen on one seed in ten).
    pytest.importorskip("arviz")
    rng = np.random.default_rng(3)
    x = rng.normal(size=100)
    y = 0.6 * x + 2.5 + rng.normal(scale=0.5, size=100)
    b = vorpex.ModelBuilder(data={"x": x, "y": y})
    p = b.beta_prior("p", 2.0, 2.0)
    g = b.gamma_prior("g", 2.0, 1.0)
    u = b.uniform_prior("u", 0.0, 1.0)
    sigma = b.half_normal_prior("sigma", 1.0)
    b.normal_likelihood("y", p * "x" + g + u, sigma, "y")
    spec = b.build()
    worst = []
    for seed in range(20):
        fit = vorpex.sample(spec, chains=4, draws=2000, warmup=1000, seed=seed, show_progress=False)
        assert divergent_draws(fit) == 0, seed
        worst.append(max(d["r_hat"] for d in fit.diagnostics()))
    assert max(worst) < 1.01, worst


def test_a_chain_frozen_at_a_far_random_start_is_restarted():
    # A Poisson GLMM with non-centred intercepts and slopes: on seed 3, chain 1's random start
    # (sigma_b near 6.4, a slope near -8, log density -1.4e16) once froze its step size at 2e-11,
    # and every draw was the start, reported with acceptance 0.74 and no divergence. The chain is
    # now run again from a new start drawn from its own stream.
    rng = np.random.default_rng(20261216)
    groups, rows = 100, 5000
    group = rng.integers(0, groups, size=rows)
    x = rng.normal(size=rows)
    a = 0.4 * rng.normal(size=groups)
    b = 0.2 * rng.normal(size=groups)
    y = rng.poisson(np.exp(1.2 + 0.3 * x + a[group] + b[group] * x))
    m = vorpex.ModelBuilder()
    alpha = m.normal_prior("alpha", 0.0, 2.5)
    beta = m.normal_prior("beta", 0.0, 1.0)
    sigma_a = m.half_normal_prior("sigma_a", 1.0)
    sigma_b = m.half_normal_prior("sigma_b", 1.0)
    sa = m.vector_normal_prior("a", groups, 0.0, sigma_a, noncentered=True)
    sb = m.vector_normal_prior("b", groups, 0.0, sigma_b, noncentered=True)
    m.poisson_log_likelihood("y", alpha + beta * "x" + sa["group"] + sb["group"] * "x", "y")
    data = {"group": group, "x": x, "y": y}
    fits = [vorpex.sample(m.build(), data=data, chains=4, draws=10, warmup=300, seed=3,
                          show_progress=False) for _ in range(2)]
    draws = np.asarray(fits[0].get_samples()["sigma_b"]).reshape(4, -1)
    assert (np.ptp(draws, axis=1) > 0).all()
    # The restart comes from the chain's own stream: the same seed gives the same draws.
    assert np.array_equal(draws, np.asarray(fits[1].get_samples()["sigma_b"]).reshape(4, -1))
