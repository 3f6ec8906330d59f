"""Benchmark model `logistic_wide`: a logistic regression with N = 20000 rows and K = 30
correlated predictors (pairwise correlation 0.5 through a shared factor), data simulated with a
fixed seed.

alpha ~ normal(0, 2.5); beta (30) ~ normal(0, 1); y ~ bernoulli(logistic(alpha + X beta)).
"""

import numpy as np

import common

NAME = "logistic_wide"
VARS = ["alpha", "beta"]
N, K = 20000, 30
RHO = 0.5
DATA_SEED = 20261217


def data(cfg=None):
    rng = np.random.default_rng(DATA_SEED)
    shared = rng.normal(size=(N, 1))
    X = np.sqrt(RHO) * shared + np.sqrt(1.0 - RHO) * rng.normal(size=(N, K))
    alpha = -0.5
    beta = rng.normal(0.0, 0.25, size=K)
    p = 1.0 / (1.0 + np.exp(-(alpha + X @ beta)))
    y = (rng.uniform(size=N) < p).astype(np.int64)
    return {"X": np.ascontiguousarray(X), "y": y}


def vorpex_spec(vx):
    b = vx.ModelBuilder()
    alpha = b.normal_prior("alpha", 0.0, 2.5)
    beta = b.vector_normal_prior("beta", K, 0.0, 1.0)
    b.bernoulli_logit_likelihood("y", alpha + beta @ "X", "y")
    return b.build()


def fit_vorpex(vx, d, cfg):
    return common.run_vorpex(vx, vorpex_spec, d, cfg)


def pymc_model(d):
    def make(pm):
        with pm.Model() as m:
            alpha = pm.Normal("alpha", 0.0, 2.5)
            beta = pm.Normal("beta", 0.0, 1.0, shape=K)
            pm.Bernoulli("y", logit_p=alpha + pm.math.dot(d["X"], beta), observed=d["y"])
        return m
    return make


fit_nutpie, fit_pymc = common.pymc_fits(pymc_model, VARS)


def numpyro_model(numpyro, dist, X, y):
    alpha = numpyro.sample("alpha", dist.Normal(0.0, 2.5))
    beta = numpyro.sample("beta", dist.Normal(0.0, 1.0).expand([K]).to_event(1))
    numpyro.sample("y", dist.Bernoulli(logits=alpha + X @ beta), obs=y)


def numpyro_args(d):
    return (d["X"], d["y"])


def fit_numpyro(libs, d, cfg):
    return common.run_numpyro(libs, numpyro_model, numpyro_args(d), VARS, cfg)


if __name__ == "__main__":
    common.main(__import__(__name__))
