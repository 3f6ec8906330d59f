"""Benchmark model `offset_poisson_glmm`: a Poisson regression with an exposure offset and
partially pooled group intercepts whose mean depends on a group-level predictor, 100 groups and
3000 rows, data simulated with a fixed seed.

alpha ~ normal(0, 2.5); beta (3 row-level columns X) ~ normal(0, 1); g1 ~ normal(0, 1);
sigma_a ~ half-normal(1); a[j] = g1 * u[j] + sigma_a * z[j], z ~ normal(0, 1) (non-centred group
intercepts, u a group-level column of length 100);
y ~ Poisson(exp(alpha + a[group] + X beta + log_exposure)).
Every tool writes the group intercepts as one vector indexed by each row's group number. The
peers state them non-centred; vorpex states them as a vector prior whose mean is the column
expression g1 * u (centred: its non-centred form takes numbers or parameters as mu), which is the
same posterior, and its mean alpha + a[group] + X beta + log_exposure compiles to one pass over the
rows.
"""

import numpy as np

import common

NAME = "offset_poisson_glmm"
VARS = ["alpha", "beta", "g1", "sigma_a", "a"]
GROUPS, ROWS, K = 100, 3000, 3
DATA_SEED = 20261214


def data(cfg):
    rng = np.random.default_rng(DATA_SEED)
    group = rng.integers(0, GROUPS, size=ROWS)
    X = rng.normal(size=(ROWS, K))
    log_exposure = np.log(rng.uniform(0.5, 3.0, size=ROWS))
    u = rng.normal(size=GROUPS)
    a = 0.5 * u + 0.4 * rng.normal(size=GROUPS)
    eta = -0.5 + a[group] + X @ np.array([0.3, -0.2, 0.1]) + log_exposure
    y = rng.poisson(np.exp(eta))
    return {"group": group.astype(np.int64), "X": np.ascontiguousarray(X),
            "log_exposure": log_exposure, "u": u, "y": y.astype(np.int64)}


def fit_vorpex(vx, d, cfg):
    def spec(vx):
        b = vx.ModelBuilder()
        alpha = b.normal_prior("alpha", 0.0, 2.5)
        beta = b.vector_normal_prior("beta", K, 0.0, 1.0)
        g1 = b.normal_prior("g1", 0.0, 1.0)
        sigma_a = b.half_normal_prior("sigma_a", 1.0)
        a = b.vector_normal_prior("a", GROUPS, mu=g1 * "u", sigma=sigma_a)
        b.poisson_log_likelihood("y", alpha + a["group"] + beta @ "X" + "log_exposure", "y")
        return b.build()
    return common.run_vorpex(vx, spec, d, cfg,
                             method="vorpex.sample, group vector with mean g1 * u indexed by "
                                    "group, offset column in the linear predictor")


def pymc_model(d):
    def make(pm):
        with pm.Model() as m:
            alpha = pm.Normal("alpha", 0.0, 2.5)
            beta = pm.Normal("beta", 0.0, 1.0, shape=K)
            g1 = pm.Normal("g1", 0.0, 1.0)
            sigma_a = pm.HalfNormal("sigma_a", 1.0)
            z = pm.Normal("z", 0.0, 1.0, shape=GROUPS)
            a = pm.Deterministic("a", g1 * d["u"] + sigma_a * z)
            eta = alpha + a[d["group"]] + pm.math.dot(d["X"], beta) + d["log_exposure"]
            pm.Poisson("y", mu=pm.math.exp(eta), observed=d["y"])
        return m
    return make


fit_nutpie, fit_pymc = common.pymc_fits(pymc_model, VARS)


def numpyro_model(numpyro, dist, group, X, log_exposure, u, y):
    import jax.numpy as jnp
    alpha = numpyro.sample("alpha", dist.Normal(0.0, 2.5))
    beta = numpyro.sample("beta", dist.Normal(0.0, 1.0).expand([K]).to_event(1))
    g1 = numpyro.sample("g1", dist.Normal(0.0, 1.0))
    sigma_a = numpyro.sample("sigma_a", dist.HalfNormal(1.0))
    z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([GROUPS]).to_event(1))
    a = numpyro.deterministic("a", g1 * u + sigma_a * z)
    eta = alpha + a[group] + X @ beta + log_exposure
    numpyro.sample("y", dist.Poisson(jnp.exp(eta)), obs=y)


def fit_numpyro(libs, d, cfg):
    return common.run_numpyro(libs, numpyro_model,
                              (d["group"], d["X"], d["log_exposure"], d["u"], d["y"]), VARS, cfg)


if __name__ == "__main__":
    common.main(__import__(__name__))
