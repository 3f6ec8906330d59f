"""Benchmark model `binomial_herds`: a hierarchical binomial-logit regression, 300 herds observed
in 4 periods (1200 rows), each row y successes of n trials (n from 5 to 40), data simulated with a
fixed seed.

alpha ~ normal(0, 2.5); beta (3 period effects, period 1 the baseline) ~ normal(0, 2.5);
sigma ~ half-normal(1); a[h] = sigma * z[h], z ~ normal(0, 1) (non-centred herd intercepts);
y ~ binomial(n, logistic(alpha + a[herd] + P beta)).
Every tool writes the herd intercepts as one vector indexed by each row's herd number.
"""

import numpy as np

import common

NAME = "binomial_herds"
VARS = ["alpha", "beta", "sigma", "a"]
HERDS, PERIODS = 300, 4
DATA_SEED = 20261213


def data(cfg):
    rng = np.random.default_rng(DATA_SEED)
    herd = np.repeat(np.arange(HERDS), PERIODS)
    period = np.tile(np.arange(PERIODS), HERDS)
    P = np.stack([(period == k).astype(float) for k in range(1, PERIODS)], axis=1)
    n = rng.integers(5, 41, size=HERDS * PERIODS)
    a = rng.normal(0.0, 0.7, size=HERDS)
    eta = -1.5 + a[herd] + P @ np.array([-0.9, -1.1, -1.8])
    y = rng.binomial(n, 1.0 / (1.0 + np.exp(-eta)))
    return {"herd": herd.astype(np.int64), "P": np.ascontiguousarray(P),
            "n": n.astype(np.int64), "y": y.astype(np.int64)}


def fit_vorpex(vx, d, cfg):
    def spec(vx):
        b = vx.ModelBuilder()
        alpha = b.normal_prior("alpha", 0.0, 2.5)
        beta = b.vector_normal_prior("beta", PERIODS - 1, 0.0, 2.5)
        sigma = b.half_normal_prior("sigma", 1.0)
        a = b.vector_normal_prior("a", HERDS, mu=0.0, sigma=sigma, noncentered=True)
        b.binomial_logit_likelihood("y", alpha + a["herd"] + beta @ "P", "n", "y")
        return b.build()
    return common.run_vorpex(vx, spec, d, cfg,
                             method="vorpex.sample, non-centred herd vector indexed by herd")


def pymc_model(d):
    def make(pm):
        with pm.Model() as m:
            alpha = pm.Normal("alpha", 0.0, 2.5)
            beta = pm.Normal("beta", 0.0, 2.5, shape=PERIODS - 1)
            sigma = pm.HalfNormal("sigma", 1.0)
            z = pm.Normal("z", 0.0, 1.0, shape=HERDS)
            a = pm.Deterministic("a", sigma * z)
            pm.Binomial("y", n=d["n"], logit_p=alpha + a[d["herd"]] + pm.math.dot(d["P"], beta),
                        observed=d["y"])
        return m
    return make


fit_nutpie, fit_pymc = common.pymc_fits(pymc_model, VARS)


def numpyro_model(numpyro, dist, herd, P, n, y):
    alpha = numpyro.sample("alpha", dist.Normal(0.0, 2.5))
    beta = numpyro.sample("beta", dist.Normal(0.0, 2.5).expand([PERIODS - 1]).to_event(1))
    sigma = numpyro.sample("sigma", dist.HalfNormal(1.0))
    z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([HERDS]).to_event(1))
    a = numpyro.deterministic("a", sigma * z)
    numpyro.sample("y", dist.Binomial(total_count=n, logits=alpha + a[herd] + P @ beta), obs=y)


def fit_numpyro(libs, d, cfg):
    return common.run_numpyro(libs, numpyro_model, (d["herd"], d["P"], d["n"], d["y"]), VARS, cfg)


if __name__ == "__main__":
    common.main(__import__(__name__))
