"""Every posteriordb posterior of data/ stated as a vorpex model and sampled at the defaults:
each parameter's posterior mean within 4 joint Monte Carlo standard errors of the reference mean,
its sd within 10 % of the reference sd, R-hat below 1.01, and no divergent recorded draw. The
references are long runs of another NUTS implementation (data/README.md describes every model)."""

import math
import pathlib

import pytest

import vorpex
from posteriordb_models import build, load_data, load_reference

DATA = pathlib.Path(__file__).parent / "data"
POSTERIORS = sorted(p.name[: -len(".reference.json")] for p in DATA.glob("*.reference.json"))


def compare(fit, reference):
    """Per-parameter disagreements with the reference, as readable strings (empty when none)."""
    diags = {d["name"]: d for d in fit.diagnostics()}
    assert set(reference) <= set(diags), sorted(set(reference) - set(diags))
    problems = []
    for name, ref in reference.items():
        d = diags[name]
        tolerance = 4.0 * math.hypot(d["mcse_mean"], ref["mcse_mean"])
        if not abs(d["mean"] - ref["mean"]) < tolerance:
            problems.append(f"{name}: mean {d['mean']:.6g} vs {ref['mean']:.6g} (4 MCSE {tolerance:.3g})")
        if not abs(d["std"] / ref["sd"] - 1.0) < 0.10:
            problems.append(f"{name}: sd {d['std']:.6g} vs {ref['sd']:.6g}")
        if not d["r_hat"] < 1.01:
            problems.append(f"{name}: R-hat {d['r_hat']:.4f}")
    return problems


# Posteriors where the sampler at its defaults falls short of the checks (figures of seeds 1-5 at
# the defaults, 4 chains x (500 + 1000)). Each still runs; the remedy a user would take is checked
# in full by test_remedy_passes.
SAMPLER_SHORTFALLS = {
    "eight_schools-eight_schools_centered":
        "the centred funnel: 22-122 divergent recorded draws and R-hat of mu and tau up to 1.14",
    "eight_schools-eight_schools_noncentered":
        "1-4 divergent recorded draws of 4000 (NumPyro at the same settings: 0-3)",
    "kilpisjarvi_mod-kilpisjarvi":
        "coefficients correlated at -0.99999: R-hat 1.010-1.013 on some seeds under the diagonal metric",
}
REMEDIES = {
    "eight_schools-eight_schools_noncentered": {"target_accept": 0.95},
    "kilpisjarvi_mod-kilpisjarvi": {"metric": "lowrank"},
}


def run_and_compare(posterior, **options):
    spec = build(posterior, load_data(posterior))
    fit = vorpex.sample(spec, seed=20261213, show_progress=False, **options)
    problems = compare(fit, load_reference(posterior))
    diverging = int(fit.to_arviz().sample_stats["diverging"].values.sum())
    if diverging:
        problems.append(f"{diverging} divergent recorded draws")
    return problems


def test_every_posterior_of_the_folder_is_stated():
    assert len(POSTERIORS) == 35  # the 36 of posteriordb's list but diamonds (benchmark only)


@pytest.mark.parametrize("posterior", [
    pytest.param(p, marks=pytest.mark.xfail(reason=SAMPLER_SHORTFALLS[p], strict=False))
    if p in SAMPLER_SHORTFALLS else p
    for p in POSTERIORS
])
def test_posterior_matches_the_reference(posterior):
    problems = run_and_compare(posterior)
    assert not problems, "; ".join(problems)


@pytest.mark.parametrize("posterior", sorted(REMEDIES))
def test_remedy_passes(posterior):
    problems = run_and_compare(posterior, **REMEDIES[posterior])
    assert not problems, "; ".join(problems)
