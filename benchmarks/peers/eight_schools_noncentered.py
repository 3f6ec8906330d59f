"""Benchmark model `eight_schools_noncentered`: the eight schools of the SAT coaching study,
hierarchical, in the non-centred parameterisation.

mu ~ normal(0, 5); tau ~ half-normal(5); theta[j] = mu + tau * z[j], z[j] ~ normal(0, 1);
y[j] ~ normal(theta[j], sigma[j]) with the known standard errors sigma.

The peers write z and theta explicitly. vorpex declares theta with `noncentered=True`, which
samples z internally and reports theta. Its normal likelihood takes one scale, so the known
per-school scales enter by rescaling: y[j] / sigma[j] ~ normal(theta[j] / sigma[j], 1), the
same posterior (the density differs by the constant sum of log sigma[j]). Every tool is judged
on mu, tau and theta.
"""

import numpy as np

import common

NAME = "eight_schools_noncentered"
VARS = ["mu", "tau", "theta"]
Y = [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0]
SIGMA = [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]
J = 8


def data(cfg):
    return {"y": np.asarray(Y), "sigma": np.asarray(SIGMA)}


def fit_vorpex(vx, d, cfg):
    def spec(vx):
        b = vx.ModelBuilder()
        mu = b.normal_prior("mu", 0.0, 5.0)
        tau = b.half_normal_prior("tau", 5.0)
        theta = b.vector_normal_prior("theta", J, mu=mu, sigma=tau, noncentered=True)
        b.normal_likelihood("y", theta["school"] * "inv_sigma", 1.0, "y_scaled")
        return b.build()

    vdata = {"y_scaled": d["y"] / d["sigma"], "inv_sigma": 1.0 / d["sigma"],
             "school": np.arange(J, dtype=np.int64)}
    return common.run_vorpex(vx, spec, vdata, cfg,
                             method="vorpex.sample, vector prior with noncentered=True")


def pymc_model(d):
    def make(pm):
        with pm.Model() as m:
            mu = pm.Normal("mu", 0.0, 5.0)
            tau = pm.HalfNormal("tau", 5.0)
            z = pm.Normal("z", 0.0, 1.0, shape=J)
            theta = pm.Deterministic("theta", mu + tau * z)
            pm.Normal("y", mu=theta, sigma=d["sigma"], observed=d["y"])
        return m
    return make


fit_nutpie, fit_pymc = common.pymc_fits(pymc_model, VARS)


def numpyro_model(numpyro, dist, sigma, y):
    mu = numpyro.sample("mu", dist.Normal(0.0, 5.0))
    tau = numpyro.sample("tau", dist.HalfNormal(5.0))
    z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([J]).to_event(1))
    theta = numpyro.deterministic("theta", mu + tau * z)
    numpyro.sample("y", dist.Normal(theta, sigma), obs=y)


def fit_numpyro(libs, d, cfg):
    return common.run_numpyro(libs, numpyro_model, (d["sigma"], d["y"]), VARS, cfg)


if __name__ == "__main__":
    common.main(__import__(__name__))
