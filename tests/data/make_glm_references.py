"""Reference posteriors of four generalised linear models, written to glm_*.json.

Run with an environment that has PyMC (the `bench` extra):

    python tests/data/make_glm_references.py [model ...]   (default: every model)

Each file holds the data (seeded NumPy draws, so the file is the record), the priors as the test
declares them, and the posterior mean, standard deviation and Monte Carlo standard error of every
parameter from a long NUTS run (4 chains of 5,000 draws after 2,000 tuning steps).
"""
import json
import pathlib

import arviz as az
import numpy as np
import pymc as pm

OUT = pathlib.Path(__file__).resolve().parent
CHAINS, DRAWS, TUNE = 4, 5000, 2000


def summarise(idata, names):
    post = idata.posterior
    out = {}
    for name in names:
        values = post[name].values  # (chain, draw) or (chain, draw, k)
        if values.ndim == 2:
            values = values[..., None]
            labels = [name]
        else:
            labels = [f"{name}[{j}]" for j in range(values.shape[-1])]
        for j, label in enumerate(labels):
            v = values[..., j]
            ess = float(az.ess(az.convert_to_dataset({"v": v}))["v"])
            mcse = float(v.std()) / ess ** 0.5
            out[label] = {"mean": float(v.mean()), "sd": float(v.std()), "mcse": mcse}
    return out


def run(model, names):
    with model:
        idata = pm.sample(draws=DRAWS, tune=TUNE, chains=CHAINS, cores=1, random_seed=20240601,
                          progressbar=False, target_accept=0.9)
    return summarise(idata, names)


def logistic():
    rng = np.random.default_rng(101)
    n, k = 200, 2
    X = rng.normal(size=(n, k))
    eta = -0.4 + X @ np.array([1.2, -0.8])
    y = (rng.uniform(size=n) < 1.0 / (1.0 + np.exp(-eta))).astype(float)
    with pm.Model() as m:
        alpha = pm.Normal("alpha", 0.0, 2.0)
        beta = pm.Normal("beta", 0.0, 2.0, shape=k)
        pm.Bernoulli("y", logit_p=alpha + pm.math.dot(X, beta), observed=y)
    post = run(m, ["alpha", "beta"])
    return {"data": {"X": X.tolist(), "y": y.tolist()},
            "priors": {"alpha": [0.0, 2.0], "beta": [0.0, 2.0]}, "posterior": post}


def poisson():
    rng = np.random.default_rng(202)
    n, k = 150, 2
    X = rng.normal(size=(n, k)) * 0.7
    eta = 0.8 + X @ np.array([0.5, -0.3])
    y = rng.poisson(np.exp(eta)).astype(float)
    with pm.Model() as m:
        alpha = pm.Normal("alpha", 0.0, 2.0)
        beta = pm.Normal("beta", 0.0, 1.0, shape=k)
        pm.Poisson("y", mu=pm.math.exp(alpha + pm.math.dot(X, beta)), observed=y)
    post = run(m, ["alpha", "beta"])
    return {"data": {"X": X.tolist(), "y": y.tolist()},
            "priors": {"alpha": [0.0, 2.0], "beta": [0.0, 1.0]}, "posterior": post}


def negative_binomial():
    rng = np.random.default_rng(303)
    n = 150
    x = rng.normal(size=n)
    mu = np.exp(1.0 + 0.6 * x)
    phi = 3.0
    y = rng.poisson(rng.gamma(phi, mu / phi)).astype(float)
    with pm.Model() as m:
        alpha = pm.Normal("alpha", 0.0, 2.0)
        b = pm.Normal("b", 0.0, 1.0)
        phi_ = pm.Gamma("phi", alpha=2.0, beta=0.5)
        pm.NegativeBinomial("y", mu=pm.math.exp(alpha + b * x), alpha=phi_, observed=y)
    post = run(m, ["alpha", "b", "phi"])
    return {"data": {"x": x.tolist(), "y": y.tolist()},
            "priors": {"alpha": [0.0, 2.0], "b": [0.0, 1.0], "phi": [2.0, 0.5]},
            "posterior": post}


def binomial_herds():
    # 15 herds observed in 4 periods: y successes of n trials, herd intercepts partially pooled
    # (written non-centred here; the test states the same posterior), 3 period effects.
    rng = np.random.default_rng(404)
    herds, periods = 15, 4
    herd = np.repeat(np.arange(herds), periods)
    period = np.tile(np.arange(periods), herds)
    P = np.stack([(period == k).astype(float) for k in range(1, periods)], axis=1)
    n = rng.integers(2, 35, size=herds * periods)
    a = rng.normal(0.0, 0.6, size=herds)
    eta = -1.4 + a[herd] + P @ np.array([-1.0, -1.1, -1.6])
    y = rng.binomial(n, 1.0 / (1.0 + np.exp(-eta))).astype(float)
    with pm.Model() as m:
        alpha = pm.Normal("alpha", 0.0, 2.5)
        beta = pm.Normal("beta", 0.0, 2.5, shape=periods - 1)
        sigma = pm.HalfCauchy("sigma", 1.0)
        z = pm.Normal("z", 0.0, 1.0, shape=herds)
        a_ = pm.Deterministic("a", sigma * z)
        pm.Binomial("y", n=n, logit_p=alpha + a_[herd] + pm.math.dot(P, beta), observed=y)
    post = run(m, ["alpha", "beta", "sigma", "a"])
    return {"data": {"herd": herd.tolist(), "P": P.tolist(), "n": n.tolist(), "y": y.tolist()},
            "priors": {"alpha": [0.0, 2.5], "beta": [0.0, 2.5], "sigma": [1.0]},
            "posterior": post}


MODELS = {"logistic": logistic, "poisson": poisson, "negative_binomial": negative_binomial,
          "binomial_herds": binomial_herds}

if __name__ == "__main__":
    import sys
    for name in sys.argv[1:] or list(MODELS):
        make = MODELS[name]
        record = make()
        record["reference"] = {"tool": f"PyMC {pm.__version__}", "chains": CHAINS,
                               "draws": DRAWS, "tune": TUNE}
        (OUT / f"glm_{name}.json").write_text(json.dumps(record, indent=1) + "\n")
        print(name, record["posterior"])
