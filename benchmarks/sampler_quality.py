"""Sampler quality per gradient: minimum bulk ESS per 1000 gradient evaluations and divergences.

For each model, 4 chains x (1000 warm-up + 1000 draws) with every tool, printing one line
    sampler_quality model=<m> tool=<t> ess_per_kgrad=<x> divergences_warmup=<a> divergences_draws=<b>
plus the figures behind it (min bulk ESS, gradients, step size). Gradients are the leapfrog steps
of the recorded draws (each step costs one gradient), the same count for every tool; the bulk ESS
is ArviZ's, computed on every tool's draws alike. PyMC and nutpie run when importable (the `bench`
extra); vorpex is always run. The figures do not depend on machine load: they are functions of the
seed.

    python benchmarks/sampler_quality.py [--tools vorpex,pymc,nutpie] [--models blr,...]
                                         [--seed 1] [--warmup 1000] [--draws 1000]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
POSTERIORDB = [HERE.parent / "shared" / "posteriordb", HERE.parent.parent / "shared" / "posteriordb",
               HERE.parent / "tests" / "data"]
CHAINS = 4


def _load(name):
    for d in POSTERIORDB:
        if (d / name).exists():
            return json.loads((d / name).read_text())
    raise FileNotFoundError(name)


# ----------------------------------------------------------------------------------------------
# Models: data, a vorpex spec, a PyMC model. Each returns (data dict, vorpex builder fn, pymc fn).


def m_std_normal_100():
    def vx(v):
        b = v.ModelBuilder()
        b.vector_normal_prior("x", 100, 0.0, 1.0)
        return b.build(), {}

    def pm_model(pm):
        with pm.Model() as m:
            pm.Normal("x", 0.0, 1.0, shape=100)
        return m
    return vx, pm_model


def m_mixed_scale():
    """One N(0, 100^2), one N(0, 0.01^2) and eight standard t_3 coordinates."""
    def vx(v):
        b = v.ModelBuilder()
        b.normal_prior("wide", 0.0, 100.0)
        b.normal_prior("narrow", 0.0, 0.01)
        for i in range(8):
            b.student_t_prior(f"t{i}", 3.0, 0.0, 1.0)
        return b.build(), {}

    def pm_model(pm):
        with pm.Model() as m:
            pm.Normal("wide", 0.0, 100.0)
            pm.Normal("narrow", 0.0, 0.01)
            for i in range(8):
                pm.StudentT(f"t{i}", nu=3.0, mu=0.0, sigma=1.0)
        return m
    return vx, pm_model


def m_blr():
    d = _load("sblrc.json")
    X = np.ascontiguousarray(np.asarray(d["X"], dtype=np.float64))
    y = np.asarray(d["y"], dtype=np.float64)

    def vx(v):
        b = v.ModelBuilder()
        beta = b.vector_normal_prior("beta", 5, 0.0, 10.0)
        sigma = b.half_normal_prior("sigma", 10.0)
        b.normal_likelihood("y", beta @ "X", sigma, "y")
        return b.build(), {"X": X, "y": y}

    def pm_model(pm):
        with pm.Model() as m:
            beta = pm.Normal("beta", 0.0, 10.0, shape=5)
            sigma = pm.HalfNormal("sigma", 10.0)
            pm.Normal("y", mu=pm.math.dot(X, beta), sigma=sigma, observed=y)
        return m
    return vx, pm_model


def m_radon_pooled():
    d = _load("radon_mn.json")
    floor = np.asarray(d["floor_measure"], dtype=np.float64)
    log_radon = np.asarray(d["log_radon"], dtype=np.float64)

    def vx(v):
        b = v.ModelBuilder()
        alpha = b.normal_prior("alpha", 0.0, 10.0)
        beta = b.normal_prior("beta", 0.0, 10.0)
        sigma_y = b.half_normal_prior("sigma_y", 1.0)
        b.normal_likelihood("log_radon", alpha + beta * "floor", sigma_y, "log_radon")
        return b.build(), {"floor": floor, "log_radon": log_radon}

    def pm_model(pm):
        with pm.Model() as m:
            alpha = pm.Normal("alpha", 0.0, 10.0)
            beta = pm.Normal("beta", 0.0, 10.0)
            sigma_y = pm.HalfNormal("sigma_y", 1.0)
            pm.Normal("log_radon", mu=alpha + beta * floor, sigma=sigma_y, observed=log_radon)
        return m
    return vx, pm_model


def bgu_data(n=100, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = 0.6 * x + 2.0 + 0.5 + rng.normal(scale=0.5, size=n)
    return x, y


def m_beta_gamma_uniform():
    """y ~ N(p*x + g + u, sigma): p ~ Beta(2, 2), g ~ Gamma(2, 1), u ~ Uniform(0, 1); g and u
    enter only through their sum, so the posterior holds a bounded ridge."""
    x, y = bgu_data()

    def vx(v):
        b = v.ModelBuilder()
        p = b.beta_prior("p", 2.0, 2.0)
        g = b.gamma_prior("g", 2.0, 1.0)
        u = b.uniform_prior("u", 0.0, 1.0)
        sigma = b.half_normal_prior("sigma", 1.0)
        b.normal_likelihood("y", p * "x" + g + u, sigma, "y")
        return b.build(), {"x": x, "y": y}

    def pm_model(pm):
        with pm.Model() as m:
            p = pm.Beta("p", 2.0, 2.0)
            g = pm.Gamma("g", alpha=2.0, beta=1.0)
            u = pm.Uniform("u", 0.0, 1.0)
            sigma = pm.HalfNormal("sigma", 1.0)
            pm.Normal("y", mu=p * x + g + u, sigma=sigma, observed=y)
        return m
    return vx, pm_model


def m_eight_schools_noncentered():
    """Eight schools, non-centred: theta = mu + tau * z with z ~ N(0, 1). vorpex samples z
    internally (noncentered=True) and reports theta; its normal likelihood has one scale, so the
    known per-school scales enter by rescaling, y/sigma ~ N(theta/sigma, 1) (same posterior)."""
    y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
    sigma = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])

    def vx(v):
        b = v.ModelBuilder()
        mu = b.normal_prior("mu", 0.0, 5.0)
        tau = b.half_normal_prior("tau", 5.0)
        theta = b.vector_normal_prior("theta", 8, mu=mu, sigma=tau, noncentered=True)
        b.normal_likelihood("y", theta["school"] * "inv_sigma", 1.0, "y_scaled")
        return b.build(), {"y_scaled": y / sigma, "inv_sigma": 1.0 / sigma,
                           "school": np.arange(8, dtype=np.int64)}

    def pm_model(pm):
        with pm.Model() as m:
            mu = pm.Normal("mu", 0.0, 5.0)
            tau = pm.HalfNormal("tau", 5.0)
            z = pm.Normal("z", 0.0, 1.0, shape=8)
            theta = pm.Deterministic("theta", mu + tau * z)
            pm.Normal("y", mu=theta, sigma=sigma, observed=y)
        return m
    return vx, pm_model


MODELS = {
    "std_normal_100": m_std_normal_100,
    "mixed_scale": m_mixed_scale,
    "blr": m_blr,
    "radon_pooled": m_radon_pooled,
    "beta_gamma_uniform": m_beta_gamma_uniform,
    "eight_schools_noncentered": m_eight_schools_noncentered,
}

# Models whose PyMC form holds auxiliary variables that vorpex keeps internal: every tool's ESS
# is taken over these variables only, so that all are judged on the same quantities.
JUDGED = {"eight_schools_noncentered": ["mu", "tau", "theta"]}


# ----------------------------------------------------------------------------------------------
# Tools: each returns (idata with posterior and sample_stats, warm-up divergences)


def run_vorpex(model, args):
    import vorpex
    spec, data = model[0](vorpex)
    fit = vorpex.sample(spec, data=data or None, chains=CHAINS, draws=args.draws,
                        warmup=args.warmup, seed=args.seed, show_progress=False)
    idata = fit.to_arviz()
    total = int(sum(fit.divergences()))
    draws_div = int(np.asarray(idata.sample_stats["diverging"]).sum())
    return idata, total - draws_div


def run_pymc(model, args):
    import pymc as pm
    with model[1](pm):
        idata = pm.sample(draws=args.draws, tune=args.warmup, chains=CHAINS, cores=CHAINS,
                          random_seed=args.seed, target_accept=0.8, progressbar=False,
                          discard_tuned_samples=False, compute_convergence_checks=False)
    warm = int(np.asarray(idata.warmup_sample_stats["diverging"]).sum())
    return idata, warm


def run_nutpie(model, args):
    import nutpie
    import pymc as pm
    compiled = nutpie.compile_pymc_model(model[1](pm))
    idata = nutpie.sample(compiled, draws=args.draws, tune=args.warmup, chains=CHAINS,
                          seed=args.seed, progress_bar=False, save_warmup=True)
    warm = int(np.asarray(idata.warmup_sample_stats["diverging"]).sum())
    return idata, warm


TOOLS = {"vorpex": run_vorpex, "pymc": run_pymc, "nutpie": run_nutpie}


def figures(idata, var_names=None):
    import arviz as az
    post = idata.posterior
    if var_names:
        # vorpex exports a vector's entries as scalar variables "theta[0]", ..., the peers as
        # one variable "theta" with a dimension: take both forms.
        post = post[[v for v in post.data_vars
                     if v in var_names or v.split("[")[0] in var_names]]
    ess = az.ess(post, method="bulk")
    min_ess = min(float(np.min(ess[v].values)) for v in ess.data_vars)
    stats = idata.sample_stats
    steps_name = "n_steps" if "n_steps" in stats else "tree_size"
    grads = float(np.asarray(stats[steps_name]).sum())
    div = int(np.asarray(stats["diverging"]).sum())
    step = float(np.mean(np.asarray(stats["step_size"]))) if "step_size" in stats else float("nan")
    return min_ess, grads, div, step


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tools", default="vorpex,pymc,nutpie")
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--warmup", type=int, default=1000)
    ap.add_argument("--draws", type=int, default=1000)
    args = ap.parse_args()
    for name in args.models.split(","):
        model = MODELS[name]()
        for tool in args.tools.split(","):
            try:
                idata, warm_div = TOOLS[tool](model, args)
            except ImportError as e:
                print(f"# {tool} not installed ({e}); skipped", file=sys.stderr)
                continue
            min_ess, grads, div, step = figures(idata, JUDGED.get(name))
            print(f"sampler_quality model={name} tool={tool} "
                  f"ess_per_kgrad={1000.0 * min_ess / grads:.1f} divergences_warmup={warm_div} "
                  f"divergences_draws={div}  # min_ess={min_ess:.0f} grads={grads:.0f} "
                  f"steps_per_draw={grads / (CHAINS * args.draws):.1f} step_size={step:.3g}",
                  flush=True)


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
