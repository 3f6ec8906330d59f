"""Benchmark model `poisson_glmm`: a Poisson GLMM with varying intercepts and varying slopes,
5000 rows in 100 groups, one row-level predictor, data simulated with a fixed seed.

alpha ~ normal(0, 2.5); beta ~ normal(0, 1); sigma_a, sigma_b ~ half-normal(1);
a[j] = sigma_a * za[j], b[j] = sigma_b * zb[j], za, zb ~ normal(0, 1) (100 each, non-centred);
y ~ Poisson(exp(alpha + beta x + a[group] + b[group] x)), x ~ normal(0, 1).
Each row's group is uniform over the 100 groups; the true values give counts of mean about 3.8.
Every tool writes a and b as vectors indexed by each row's group number; vorpex writes the slope
term as the gathered vector times the column, b["group"] * "x".
"""

import numpy as np

import common

NAME = "poisson_glmm"
VARS = ["alpha", "beta", "sigma_a", "sigma_b", "a", "b"]
ROWS, GROUPS = 5000, 100
DATA_SEED = 20261216
TRUE = {"alpha": 1.2, "beta": 0.3, "sigma_a": 0.4, "sigma_b": 0.2}


def data(cfg=None):
    rng = np.random.default_rng(DATA_SEED)
    group = rng.integers(0, GROUPS, size=ROWS)
    x = rng.normal(size=ROWS)
    a = TRUE["sigma_a"] * rng.normal(size=GROUPS)
    b = TRUE["sigma_b"] * rng.normal(size=GROUPS)
    eta = TRUE["alpha"] + TRUE["beta"] * x + a[group] + b[group] * x
    y = rng.poisson(np.exp(eta))
    return {"group": group.astype(np.int64), "x": x, "y": y.astype(np.int64)}


def vorpex_spec(vx):
    m = vx.ModelBuilder()
    alpha = m.normal_prior("alpha", 0.0, 2.5)
    beta = m.normal_prior("beta", 0.0, 1.0)
    sigma_a = m.half_normal_prior("sigma_a", 1.0)
    sigma_b = m.half_normal_prior("sigma_b", 1.0)
    a = m.vector_normal_prior("a", GROUPS, 0.0, sigma_a, noncentered=True)
    b = m.vector_normal_prior("b", GROUPS, 0.0, sigma_b, noncentered=True)
    m.poisson_log_likelihood("y", alpha + beta * "x" + a["group"] + b["group"] * "x", "y")
    return m.build()


def fit_vorpex(vx, d, cfg):
    return common.run_vorpex(vx, vorpex_spec, d, cfg,
                             method="vorpex.sample, non-centred intercept and slope vectors "
                                    "indexed by group")


def pymc_model(d):
    def make(pm):
        with pm.Model() as m:
            alpha = pm.Normal("alpha", 0.0, 2.5)
            beta = pm.Normal("beta", 0.0, 1.0)
            sigma_a = pm.HalfNormal("sigma_a", 1.0)
            sigma_b = pm.HalfNormal("sigma_b", 1.0)
            za = pm.Normal("za", 0.0, 1.0, shape=GROUPS)
            zb = pm.Normal("zb", 0.0, 1.0, shape=GROUPS)
            a = pm.Deterministic("a", sigma_a * za)
            b = pm.Deterministic("b", sigma_b * zb)
            g, x = d["group"], d["x"]
            eta = alpha + beta * x + a[g] + b[g] * x
            pm.Poisson("y", mu=pm.math.exp(eta), observed=d["y"])
        return m
    return make


fit_nutpie, fit_pymc = common.pymc_fits(pymc_model, VARS)


def numpyro_model(numpyro, dist, group, x, y):
    import jax.numpy as jnp
    alpha = numpyro.sample("alpha", dist.Normal(0.0, 2.5))
    beta = numpyro.sample("beta", dist.Normal(0.0, 1.0))
    sigma_a = numpyro.sample("sigma_a", dist.HalfNormal(1.0))
    sigma_b = numpyro.sample("sigma_b", dist.HalfNormal(1.0))
    za = numpyro.sample("za", dist.Normal(0.0, 1.0).expand([GROUPS]).to_event(1))
    zb = numpyro.sample("zb", dist.Normal(0.0, 1.0).expand([GROUPS]).to_event(1))
    a = numpyro.deterministic("a", sigma_a * za)
    b = numpyro.deterministic("b", sigma_b * zb)
    eta = alpha + beta * x + a[group] + b[group] * x
    numpyro.sample("y", dist.Poisson(jnp.exp(eta)), obs=y)


def numpyro_args(d):
    return (d["group"], d["x"], d["y"])


def fit_numpyro(libs, d, cfg):
    return common.run_numpyro(libs, numpyro_model, numpyro_args(d), VARS, cfg)


if __name__ == "__main__":
    common.main(__import__(__name__))
