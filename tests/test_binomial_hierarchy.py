"""A hierarchical binomial-logit model (herds observed in periods, y successes of n trials,
partially pooled herd intercepts under a half-Cauchy scale) against a long reference run of
another tool (tests/data/glm_binomial_herds.json, made by tests/data/make_glm_references.py),
in both parameterisations of the herd intercepts: the same posterior."""

import json
import pathlib

import numpy as np
import pytest

import vorpex

REF = json.loads((pathlib.Path(__file__).parent / "data" / "glm_binomial_herds.json").read_text())


def herd_model(noncentered):
    d = REF["data"]
    data = {"herd": np.asarray(d["herd"], dtype=np.int64), "P": np.asarray(d["P"]),
            "n": np.asarray(d["n"], dtype=np.int64), "y": np.asarray(d["y"], dtype=np.int64)}
    b = vorpex.ModelBuilder(data)
    alpha = b.normal_prior("alpha", *REF["priors"]["alpha"])
    beta = b.vector_normal_prior("beta", data["P"].shape[1], *REF["priors"]["beta"])
    sigma = b.half_cauchy_prior("sigma", *REF["priors"]["sigma"])
    a = b.vector_normal_prior("a", int(data["herd"].max()) + 1, mu=0.0, sigma=sigma,
                              noncentered=noncentered)
    b.binomial_logit_likelihood("y", alpha + a["herd"] + beta @ "P", "n", "y")
    return b.build()


@pytest.mark.parametrize("noncentered", [True, False])
def test_herd_model_matches_the_reference_posterior(noncentered):
    fit = vorpex.sample(herd_model(noncentered), chains=4, draws=1500, warmup=1000, seed=7,
                        target_accept=0.9, show_progress=False)
    diags = {d["name"]: d for d in fit.diagnostics()}
    for name, ref in REF["posterior"].items():
        d = diags[name]
        tol = 5.0 * np.hypot(ref["mcse"], d["mcse_mean"])
        assert abs(d["mean"] - ref["mean"]) < tol, (name, d["mean"], ref)
        # sigma's spread is the least well estimated in 6000 draws of the centred form
        assert abs(d["std"] / ref["sd"] - 1.0) < 0.12, (name, d["std"], ref)
        assert d["r_hat"] < 1.02, (name, d["r_hat"])


def test_herd_model_predictive_draws_are_counts_within_the_trials():
    fit = vorpex.sample(herd_model(True), chains=2, draws=200, warmup=200, seed=3,
                        show_progress=False)
    draws = fit.posterior_predictive(n_samples=100, seed=5)["y"]
    n = np.asarray(REF["data"]["n"])
    assert draws.dtype == np.int64 and draws.shape == (100, len(n))
    assert (draws >= 0).all() and (draws <= n).all()
    # the replicated success rate of each row is centred on the observed one
    observed_rate = np.asarray(REF["data"]["y"]).sum() / n.sum()
    assert abs(draws.sum(axis=1).mean() / n.sum() - observed_rate) < 0.02
