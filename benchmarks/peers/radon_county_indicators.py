"""Benchmark model `radon_county_indicators`: the model of `radon_county` (85 partially pooled
county intercepts, centred), with vorpex's county term written without an index.

vorpex declares the county intercepts as 85 scalar priors whose hyperparameters are the
parameters mu_a and sigma_a, and the county term as 85 indicator columns, one per county, so
each gradient costs 85 x 919 multiply-adds instead of 919. It is kept beside `radon_county` to
show what the indexed form gains. The peers run exactly the code of `radon_county` (their
length-85 vector indexed by county), so their figures measure the same thing twice.
"""

import numpy as np

import common
from radon_county import VARS, fit_nutpie, fit_numpyro, fit_pymc  # noqa: F401

NAME = "radon_county_indicators"


def data(cfg):
    r = common.radon()
    d = {"floor": r["floor"], "log_radon": r["log_radon"], "county": r["county"], "J": r["J"]}
    # One indicator column per county, for vorpex's declaration.
    onehot = np.zeros((r["J"], r["floor"].size))
    onehot[r["county"], np.arange(r["floor"].size)] = 1.0
    d["indicators"] = {f"c{j}": np.ascontiguousarray(onehot[j]) for j in range(r["J"])}
    return d


def fit_vorpex(vx, d, cfg):
    J = d["J"]

    def spec(vx):
        b = vx.ModelBuilder()
        mu_a = b.normal_prior("mu_a", 0.0, 10.0)
        sigma_a = b.half_normal_prior("sigma_a", 1.0)
        a = [b.normal_prior(f"a[{j}]", mu_a, sigma_a) for j in range(J)]
        beta = b.normal_prior("beta", 0.0, 10.0)
        sigma_y = b.half_normal_prior("sigma_y", 1.0)
        mu = a[0] * "c0"
        for j in range(1, J):
            mu = mu + a[j] * f"c{j}"
        mu = mu + beta * "floor"
        b.normal_likelihood("log_radon", mu, sigma_y, "log_radon")
        return b.build()

    vdata = {"floor": d["floor"], "log_radon": d["log_radon"], **d["indicators"]}
    return common.run_vorpex(vx, spec, vdata, cfg,
                             method="vorpex.sample, 85 scalar priors + 85 indicator columns")


if __name__ == "__main__":
    common.main(__import__(__name__))
