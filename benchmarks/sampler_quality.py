"""Sampler quality per gradient: minimum bulk ESS per 1000 gradient evaluations and divergences.

For each model, 4 chains x (warm-up + 1000 draws) with every tool, printing one line
    sampler_quality model=<m> tool=<t> ess_per_kgrad=<x> ess_per_kgrad_total=<y>
                    divergences_warmup=<a> divergences_draws=<b> rhat=<r>
plus the figures behind it (min bulk ESS, gradients, step size). `ess_per_kgrad` counts the
leapfrog steps of the recorded draws (each step costs one gradient), `ess_per_kgrad_total` adds
the warm-up's; the bulk ESS and R-hat are ArviZ's, computed on every tool's draws alike. Tools:
vorpex under each metric (vorpex = its default, vorpex:<metric> for diag, lowrank, dense,
diag_var), nutpie (its default diagonal), nutpie_lowrank, PyMC and NumPyro when importable; a
tool that cannot run a model is skipped. The warm-up is each tool's default unless --warmup is
given (vorpex 500, nutpie 400 and 800 for low rank, PyMC and NumPyro 1000). The figures do not
depend on machine load: they are functions of the seed.

    python benchmarks/sampler_quality.py [--tools vorpex,vorpex:lowrank,nutpie,...] [--models blr,...]
                                         [--seeds 1,2] [--warmup N] [--draws 1000]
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




# ---- linear models in one form for every tool ------------------------------------------------
# y ~ normal(alpha + X beta, sigma) (or bernoulli-logit), beta ~ normal(beta_mu, beta_sd),
# alpha ~ normal(alpha_mu, alpha_sd) when present, sigma ~ half-normal(sigma_sd) or fixed. Flat
# priors of the posteriordb models are written as wide normals (sd 1000) and half-normals (sd 100).


def linear(X, y, beta_sd, beta_mu=0.0, alpha=None, sigma_sd=None, sigma_fixed=None, logistic=False):
    X = np.ascontiguousarray(np.asarray(X, dtype=np.float64))
    y = np.asarray(y, dtype=np.int64 if logistic else np.float64)
    K = X.shape[1]

    def vx(v):
        b = v.ModelBuilder()
        beta = b.vector_normal_prior("beta", K, beta_mu, beta_sd)
        mean = beta @ "X"
        if alpha is not None:
            mean = b.normal_prior("alpha", alpha[0], alpha[1]) + mean
        if logistic:
            b.bernoulli_logit_likelihood("y", mean, "y")
        else:
            sigma = sigma_fixed if sigma_fixed is not None else b.half_normal_prior("sigma", sigma_sd)
            b.normal_likelihood("y", mean, sigma, "y")
        return b.build(), {"X": X, "y": y}

    def pm_model(pm):
        with pm.Model() as m:
            beta = pm.Normal("beta", beta_mu, beta_sd, shape=K)
            mean = pm.math.dot(X, beta)
            if alpha is not None:
                mean = pm.Normal("alpha", alpha[0], alpha[1]) + mean
            if logistic:
                pm.Bernoulli("y", logit_p=mean, observed=y)
            else:
                sigma = sigma_fixed if sigma_fixed is not None else pm.HalfNormal("sigma", sigma_sd)
                pm.Normal("y", mu=mean, sigma=sigma, observed=y)
        return m

    def np_model(numpyro, dist):
        beta = numpyro.sample("beta", dist.Normal(beta_mu, beta_sd).expand([K]).to_event(1))
        mean = X @ beta
        if alpha is not None:
            mean = numpyro.sample("alpha", dist.Normal(alpha[0], alpha[1])) + mean
        if logistic:
            numpyro.sample("y", dist.Bernoulli(logits=mean), obs=y)
        else:
            sigma = sigma_fixed if sigma_fixed is not None else numpyro.sample(
                "sigma", dist.HalfNormal(sigma_sd))
            numpyro.sample("y", dist.Normal(mean, sigma), obs=y)
    return vx, pm_model, np_model


def m_gaussian_50_corr09():
    """A 50-d Gaussian with every correlation 0.9: the posterior of beta in y ~ N(X beta, 1)
    with X^T X the inverse covariance (and a prior too wide to matter)."""
    d = 50
    cov = 0.9 * np.ones((d, d)) + 0.1 * np.eye(d)
    X = np.linalg.cholesky(np.linalg.inv(cov)).T
    return linear(X, np.zeros(d), 1000.0, sigma_fixed=1.0)


def m_kilpisjarvi():
    """posteriordb kilpisjarvi_mod-kilpisjarvi: alpha and beta correlated at -0.99999 (x = year,
    not centred); sigma's flat prior as half-normal(100)."""
    d = _load("reference/kilpisjarvi_mod-kilpisjarvi.json")
    return linear(np.asarray(d["x"], dtype=np.float64)[:, None], d["y"], d["psbeta"],
                  beta_mu=d["pmubeta"], alpha=(d["pmualpha"], d["psalpha"]), sigma_sd=100.0)


def m_mesquite():
    """posteriordb mesquite-logmesquite: log weight ~ 1 + logs of the five sizes + group, flat
    priors as normal(0, 1000) and half-normal(100)."""
    d = _load("reference/mesquite-logmesquite.json")
    cols = [np.log(np.asarray(d[k], dtype=np.float64))
            for k in ("diam1", "diam2", "canopy_height", "total_height", "density")]
    cols.append(np.asarray(d["group"], dtype=np.float64))
    return linear(np.column_stack(cols), np.log(np.asarray(d["weight"], dtype=np.float64)), 1000.0,
                  alpha=(0.0, 1000.0), sigma_sd=100.0)


def m_ark():
    """posteriordb arK-arK: AR(5) as a regression on the lags; sigma's half-Cauchy(0, 2.5) as
    half-normal(2.5)."""
    d = _load("reference/arK-arK.json")
    y = np.asarray(d["y"], dtype=np.float64)
    K = int(d["K"])
    X = np.column_stack([y[K - k - 1:len(y) - k - 1] for k in range(K)])
    return linear(X, y[K:], 10.0, alpha=(0.0, 10.0), sigma_sd=2.5)


def _peer_data(module):
    sys.path.insert(0, str(HERE / "peers"))
    try:
        return __import__(module).data({})
    finally:
        sys.path.pop(0)


def m_regression_wide():
    """The peer benchmark's regression_wide: N 2000, K 50 columns of pairwise correlation 0.5."""
    d = _peer_data("regression_wide")
    return linear(d["X"], d["y"], 10.0, sigma_sd=5.0)


def m_logistic():
    """The peer benchmark's logistic: N 5000, K 10 correlated columns."""
    d = _peer_data("logistic")
    return linear(d["X"], d["y"], 2.5, alpha=(0.0, 2.5), logistic=True)


def np_eight_schools(numpyro, dist):
    y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
    sigma = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])
    mu = numpyro.sample("mu", dist.Normal(0.0, 5.0))
    tau = numpyro.sample("tau", dist.HalfNormal(5.0))
    z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([8]).to_event(1))
    theta = numpyro.deterministic("theta", mu + tau * z)
    numpyro.sample("y", dist.Normal(theta, sigma), obs=y)


MODELS = {
    "std_normal_100": m_std_normal_100,
    "mixed_scale": m_mixed_scale,
    "blr": m_blr,
    "radon_pooled": m_radon_pooled,
    "beta_gamma_uniform": m_beta_gamma_uniform,
    "eight_schools_noncentered": lambda: m_eight_schools_noncentered() + (np_eight_schools,),
    "gaussian_50_corr09": m_gaussian_50_corr09,
    "kilpisjarvi": m_kilpisjarvi,
    "mesquite": m_mesquite,
    "arK": m_ark,
    "regression_wide": m_regression_wide,
    "logistic": m_logistic,
}

# Models whose PyMC form holds auxiliary variables that vorpex keeps internal: every tool's ESS
# is taken over these variables only, so that all are judged on the same quantities.
JUDGED = {"eight_schools_noncentered": ["mu", "tau", "theta"]}
# Posteriors where the written sampler must record no divergent draw (NumPyro records none).
POSTERIORDB = POSTERIORDB + [HERE.parent.parent / "shared" / "posteriordb"]


# ----------------------------------------------------------------------------------------------
# Tools: each returns (idata with posterior and sample_stats, warm-up divergences)


def run_vorpex(model, args, metric=None):
    import vorpex
    spec, data = model[0](vorpex)
    extra = {} if metric is None else {"metric": metric}
    fit = vorpex.sample(spec, data=data or None, chains=CHAINS, draws=args.draws,
                        warmup=args.warmup or 500, seed=args.seed, show_progress=False, **extra)
    idata = fit.to_arviz()
    total = int(sum(fit.divergences()))
    draws_div = int(np.asarray(idata.sample_stats["diverging"]).sum())
    warm_grads = float(sum(fit._warmup_gradients()))
    return idata, total - draws_div, warm_grads


def run_pymc(model, args):
    import pymc as pm
    with model[1](pm):
        idata = pm.sample(draws=args.draws, tune=args.warmup or 1000, chains=CHAINS, cores=1,
                          random_seed=args.seed, target_accept=0.8, progressbar=False,
                          discard_tuned_samples=False, compute_convergence_checks=False)
    warm = int(np.asarray(idata.warmup_sample_stats["diverging"]).sum())
    warm_grads = float(np.asarray(idata.warmup_sample_stats["n_steps"]).sum())
    return idata, warm, warm_grads


def run_nutpie(model, args, low_rank=False):
    import nutpie
    import pymc as pm
    compiled = nutpie.compile_pymc_model(model[1](pm))
    extra = {"low_rank_modified_mass_matrix": True} if low_rank else {}
    tune = args.warmup or (800 if low_rank else 400)
    idata = nutpie.sample(compiled, draws=args.draws, tune=tune, chains=CHAINS, cores=1,
                          seed=args.seed, progress_bar=False, save_warmup=True, **extra)
    warm = int(np.asarray(idata.warmup_sample_stats["diverging"]).sum())
    warm_grads = float(np.asarray(idata.warmup_sample_stats["n_steps"]).sum())
    return idata, warm, warm_grads


def run_numpyro(model, args):
    import arviz as az
    import jax
    import numpyro
    import numpyro.distributions as dist
    from numpyro.infer import MCMC, NUTS
    if len(model) < 3:
        raise ImportError("no NumPyro form of this model")
    numpyro.set_host_device_count(1)
    warmup = args.warmup or 1000
    mcmc = MCMC(NUTS(lambda: model[2](numpyro, dist), target_accept_prob=0.8), num_warmup=warmup,
                num_samples=args.draws, num_chains=CHAINS, chain_method="sequential",
                progress_bar=False)
    mcmc.warmup(jax.random.PRNGKey(args.seed), collect_warmup=True,
                extra_fields=("diverging", "num_steps"))
    warm_fields = mcmc.get_extra_fields(group_by_chain=True)
    warm = int(np.asarray(warm_fields["diverging"]).sum())
    warm_grads = float(np.asarray(warm_fields["num_steps"]).sum())
    mcmc.run(jax.random.PRNGKey(args.seed + 1), extra_fields=("diverging", "num_steps", "adapt_state.step_size"))
    fields = mcmc.get_extra_fields(group_by_chain=True)
    idata = az.from_numpyro(mcmc)
    idata.sample_stats["n_steps"] = idata.sample_stats["diverging"].copy(data=np.asarray(fields["num_steps"]))
    return idata, warm, warm_grads


TOOLS = {"vorpex": run_vorpex, "pymc": run_pymc, "nutpie": run_nutpie,
         "nutpie_lowrank": lambda m, a: run_nutpie(m, a, low_rank=True), "numpyro": run_numpyro}
for _metric in ("diag", "lowrank", "dense", "diag_var"):
    TOOLS[f"vorpex:{_metric}"] = lambda m, a, _metric=_metric: run_vorpex(m, a, _metric)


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
    rhat = az.rhat(post)
    max_rhat = max(float(np.max(rhat[v].values)) for v in rhat.data_vars)
    stats = idata.sample_stats
    steps_name = "n_steps" if "n_steps" in stats else "tree_size"
    grads = float(np.asarray(stats[steps_name]).sum())
    div = int(np.asarray(stats["diverging"]).sum())
    step = float(np.mean(np.asarray(stats["step_size"]))) if "step_size" in stats else float("nan")
    return min_ess, grads, div, step, max_rhat


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tools", default="vorpex:diag,vorpex:lowrank,vorpex:dense,vorpex:diag_var,"
                                       "nutpie,nutpie_lowrank,pymc,numpyro")
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--seeds", default="1")
    ap.add_argument("--warmup", type=int, default=0, help="0: each tool's default")
    ap.add_argument("--draws", type=int, default=1000)
    args = ap.parse_args()
    for name in args.models.split(","):
        model = MODELS[name]()
        for tool in args.tools.split(","):
            for seed in [int(s) for s in args.seeds.split(",")]:
                args.seed = seed
                try:
                    idata, warm_div, warm_grads = TOOLS[tool](model, args)
                except ImportError as e:
                    print(f"# {tool} not available ({e}); skipped", file=sys.stderr)
                    break
                min_ess, grads, div, step, rhat = figures(idata, JUDGED.get(name))
                print(f"sampler_quality model={name} tool={tool} seed={seed} "
                      f"ess_per_kgrad={1000.0 * min_ess / grads:.1f} "
                      f"ess_per_kgrad_total={1000.0 * min_ess / (grads + warm_grads):.1f} "
                      f"divergences_warmup={warm_div} divergences_draws={div} rhat={rhat:.3f}"
                      f"  # min_ess={min_ess:.0f} grads={grads:.0f} warmup_grads={warm_grads:.0f} "
                      f"steps_per_draw={grads / (CHAINS * args.draws):.1f} step_size={step:.3g}",
                      flush=True)


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    main()
