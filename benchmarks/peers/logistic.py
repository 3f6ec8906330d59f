"""Benchmark model `logistic`: logistic regression, N = 5000 rows, K = 10 correlated columns
(pairwise correlation 0.5 through a shared factor), data simulated with a fixed seed.

alpha ~ normal(0, 2.5); beta (10) ~ normal(0, 2.5); y ~ bernoulli(logistic(alpha + X beta)).
"""

import numpy as np

import common

NAME = "logistic"
VARS = ["alpha", "beta"]
N, K = 5000, 10
RHO = 0.5
DATA_SEED = 20261213


def data(cfg):
    rng = np.random.default_rng(DATA_SEED)
    shared = rng.normal(size=(N, 1))
    X = np.sqrt(RHO) * shared + np.sqrt(1.0 - RHO) * rng.normal(size=(N, K))
    alpha = -0.5
    beta = rng.normal(0.0, 0.5, size=K)
    p = 1.0 / (1.0 + np.exp(-(alpha + X @ beta)))
    y = (rng.uniform(size=N) < p).astype(np.int64)
    return {"X": np.ascontiguousarray(X), "y": y}


def fit_vorpex(vx, d, cfg):
    def spec(vx):
        b = vx.ModelBuilder()
        alpha = b.normal_prior("alpha", 0.0, 2.5)
        beta = b.vector_normal_prior("beta", K, 0.0, 2.5)
        b.bernoulli_logit_likelihood("y", alpha + beta @ "X", "y")
        return b.build()
    return common.run_vorpex(vx, spec, d, cfg)


def pymc_model(d):
    def make(pm):
        with pm.Model() as m:
            alpha = pm.Normal("alpha", 0.0, 2.5)
            beta = pm.Normal("beta", 0.0, 2.5, shape=K)
            pm.Bernoulli("y", logit_p=alpha + pm.math.dot(d["X"], beta), observed=d["y"])
        return m
    return make


fit_nutpie, fit_pymc = common.pymc_fits(pymc_model, VARS)


def numpyro_model(numpyro, dist, X, y):
    alpha = numpyro.sample("alpha", dist.Normal(0.0, 2.5))
    beta = numpyro.sample("beta", dist.Normal(0.0, 2.5).expand([K]).to_event(1))
    numpyro.sample("y", dist.Bernoulli(logits=alpha + X @ beta), obs=y)


def fit_numpyro(libs, d, cfg):
    return common.run_numpyro(libs, numpyro_model, (d["X"], d["y"]), VARS, cfg)


if __name__ == "__main__":
    common.main(__import__(__name__))
