"""Benchmark model `hier_logistic`: a hierarchical logistic regression, 6000 rows in 60 groups of
uneven size, 3 row-level predictors, non-centred group intercepts, data simulated with a fixed
seed.

alpha ~ normal(0, 2.5); beta (3) ~ normal(0, 1); sigma_a ~ half-normal(1);
a[j] = sigma_a * z[j], z ~ normal(0, 1) (60 non-centred group intercepts);
y ~ bernoulli(logistic(alpha + a[group] + X beta)), X ~ normal(0, 1).
Group sizes are proportional to exp(normal(0, 0.8)), every group at least 10 rows; the rows come
in random order (not sorted by group). Every tool writes the intercepts as one vector indexed by
each row's group number.
"""

import numpy as np

import common

NAME = "hier_logistic"
VARS = ["alpha", "beta", "sigma_a", "a"]
ROWS, GROUPS, K = 6000, 60, 3
MIN_GROUP = 10
DATA_SEED = 20261215
TRUE = {"alpha": -0.3, "beta": np.array([0.8, -0.5, 0.3]), "sigma_a": 0.7}


def uneven_sizes(rng, rows, groups, spread, smallest):
    """Group sizes summing to `rows`: `smallest` each, the rest split in proportion to
    exp(normal(0, spread)) (largest remainders get the leftover rows)."""
    w = np.exp(rng.normal(0.0, spread, size=groups))
    share = (rows - smallest * groups) * w / w.sum()
    sizes = np.floor(share).astype(np.int64)
    left = rows - smallest * groups - int(sizes.sum())
    sizes[np.argsort(sizes - share)[:left]] += 1
    return sizes + smallest


def data(cfg=None):
    rng = np.random.default_rng(DATA_SEED)
    sizes = uneven_sizes(rng, ROWS, GROUPS, 0.8, MIN_GROUP)
    group = rng.permutation(np.repeat(np.arange(GROUPS), sizes))
    X = rng.normal(size=(ROWS, K))
    a = TRUE["sigma_a"] * rng.normal(size=GROUPS)
    eta = TRUE["alpha"] + a[group] + X @ TRUE["beta"]
    y = (rng.uniform(size=ROWS) < 1.0 / (1.0 + np.exp(-eta))).astype(np.int64)
    return {"group": group.astype(np.int64), "X": np.ascontiguousarray(X), "y": y}


def vorpex_spec(vx):
    b = vx.ModelBuilder()
    alpha = b.normal_prior("alpha", 0.0, 2.5)
    beta = b.vector_normal_prior("beta", K, 0.0, 1.0)
    sigma_a = b.half_normal_prior("sigma_a", 1.0)
    a = b.vector_normal_prior("a", GROUPS, 0.0, sigma_a, noncentered=True)
    b.bernoulli_logit_likelihood("y", alpha + a["group"] + beta @ "X", "y")
    return b.build()


def fit_vorpex(vx, d, cfg):
    return common.run_vorpex(vx, vorpex_spec, d, cfg,
                             method="vorpex.sample, non-centred group vector indexed by group")


def pymc_model(d):
    def make(pm):
        with pm.Model() as m:
            alpha = pm.Normal("alpha", 0.0, 2.5)
            beta = pm.Normal("beta", 0.0, 1.0, shape=K)
            sigma_a = pm.HalfNormal("sigma_a", 1.0)
            z = pm.Normal("z", 0.0, 1.0, shape=GROUPS)
            a = pm.Deterministic("a", sigma_a * z)
            pm.Bernoulli("y", logit_p=alpha + a[d["group"]] + pm.math.dot(d["X"], beta),
                         observed=d["y"])
        return m
    return make


fit_nutpie, fit_pymc = common.pymc_fits(pymc_model, VARS)


def numpyro_model(numpyro, dist, group, X, y):
    alpha = numpyro.sample("alpha", dist.Normal(0.0, 2.5))
    beta = numpyro.sample("beta", dist.Normal(0.0, 1.0).expand([K]).to_event(1))
    sigma_a = numpyro.sample("sigma_a", dist.HalfNormal(1.0))
    z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([GROUPS]).to_event(1))
    a = numpyro.deterministic("a", sigma_a * z)
    numpyro.sample("y", dist.Bernoulli(logits=alpha + a[group] + X @ beta), obs=y)


def numpyro_args(d):
    return (d["group"], d["X"], d["y"])


def fit_numpyro(libs, d, cfg):
    return common.run_numpyro(libs, numpyro_model, numpyro_args(d), VARS, cfg)


if __name__ == "__main__":
    common.main(__import__(__name__))
