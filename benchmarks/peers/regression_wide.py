"""Benchmark model `regression_wide`: linear regression through a wide design matrix, N = 2000
rows, K = 50 columns sharing one common factor (pairwise correlation 0.5), data simulated with a
fixed seed. The model and the fits are regression_large's.

beta (50) ~ normal(0, 10); sigma ~ half-normal(5); y ~ normal(X beta, sigma).
"""

import numpy as np

import common
from regression_large import VARS, fit_numpyro, fit_nutpie, fit_pymc, fit_vorpex  # noqa: F401

NAME = "regression_wide"
N, K = 2000, 50
DATA_SEED = 20240608


def data(cfg):
    rng = np.random.default_rng(DATA_SEED)
    X = rng.normal(size=(N, 1)) + rng.normal(size=(N, K))
    beta = rng.normal(0.0, 1.0, size=K)
    y = X @ beta + 1.5 * rng.normal(size=N)
    return {"X": np.ascontiguousarray(X), "y": y}


if __name__ == "__main__":
    common.main(__import__(__name__))
