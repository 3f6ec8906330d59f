"""Reference posteriors of the canonical models (tests/data/canonical_*.json) and the one rule that
judges a fit against them; shared by tests/test_canonical_models.py and by the reference script's
check of another tool's fit, so both apply the same tolerances."""

import json
import math
import pathlib

DATA = pathlib.Path(__file__).resolve().parent / "data"


def load_reference(model):
    """The record of one canonical model: its data, priors and reference posterior
    {name: {"mean", "sd", "mcse"}} (mcse 0 where the figures are exact)."""
    return json.loads((DATA / f"canonical_{model}.json").read_text())


def disagreements(summary, reference, *, mean_mcse=4.0, sd_rel=0.10, max_r_hat=1.01):
    """Every parameter of `reference` checked against `summary` ({name: {"mean", "std",
    "mcse_mean", "r_hat"}}, the fields of FitResult.diagnostics()): the mean within `mean_mcse`
    joint Monte Carlo standard errors of the reference mean, the sd within `sd_rel` of the
    reference sd, R-hat below `max_r_hat`. Returns readable strings, empty when all agree."""
    missing = sorted(set(reference) - set(summary))
    if missing:
        return [f"not in the fit: {', '.join(missing)}"]
    problems = []
    for name, ref in reference.items():
        d = summary[name]
        tolerance = mean_mcse * math.hypot(d["mcse_mean"], ref["mcse"])
        if not abs(d["mean"] - ref["mean"]) < tolerance:
            problems.append(f"{name}: mean {d['mean']:.6g} vs {ref['mean']:.6g} "
                            f"({mean_mcse:g} MCSE {tolerance:.3g})")
        if not abs(d["std"] / ref["sd"] - 1.0) < sd_rel:
            problems.append(f"{name}: sd {d['std']:.6g} vs {ref['sd']:.6g}")
        if not d["r_hat"] < max_r_hat:
            problems.append(f"{name}: R-hat {d['r_hat']:.4f}")
    return problems
