"""FitResult: draws flat and per chain, moments, chain statistics, diagnostics and their table,
repr(), method registration, and agreement of the diagnostics with ArviZ."""

import inspect
import math

import numpy as np
import pytest

import vorpex


def model():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 3))
    y = X @ np.array([1.0, -0.5, 0.25]) + 2.0 + rng.normal(size=30) * 0.3
    b = vorpex.ModelBuilder(data={"X": X, "y": y})
    mu = b.normal_prior("mu", 0.0, 5.0)
    w = b.vector_normal_prior("w", 3)
    s = b.half_normal_prior("s", 1.0)
    b.normal_likelihood("obs", mu + w @ "X", s, "y")
    return b.build()


NAMES = ["mu", "w[0]", "w[1]", "w[2]", "s"]


@pytest.fixture(scope="module")
def fit():
    return vorpex.sample(model(), chains=2, draws=100, warmup=100, seed=11, show_progress=False)


@pytest.fixture(scope="module")
def long_fit():
    return vorpex.sample(model(), chains=4, draws=300, warmup=200, seed=5, show_progress=False)


SIGNATURES = {
    "get_samples": "($self)",
    "get_samples_2d": "($self)",
    "mean": "($self)",
    "std": "($self)",
    "accept_rates": "($self)",
    "summary": "($self)",
    "diagnostics": "($self)",
    "step_sizes": "($self)",
    "divergences": "($self)",
    "posterior_predictive": "($self, n_samples=None, seed=42)",
    "advice": "($self)",
}

# The methods written in Python (python/vorpex/_fit.py), with their signatures on an instance.
PYTHON_METHODS = {
    "to_arviz": "(include_ppc=False, ppc_samples=None, ppc_seed=42, *, include_log_likelihood=False, "
                "coords=None, dims=None, prior=None)",
    "summary_frame": "()",
    "_repr_html_": "()",
}


def test_methods_signatures_and_docstrings(fit):
    assert [k for k in vorpex.FitResult.__dict__ if k in SIGNATURES] == list(SIGNATURES)
    for name, text in SIGNATURES.items():
        method = getattr(vorpex.FitResult, name)
        assert method.__text_signature__ == text
        assert str(inspect.signature(getattr(fit, name))) == "(" + text[len("($self") :].lstrip(", ")
        assert len(method.__doc__) > 30, name  # every method says what it does
    for name, text in PYTHON_METHODS.items():
        assert str(inspect.signature(getattr(fit, name))) == text
        assert getattr(vorpex.FitResult, name).__doc__
    assert vorpex.FitResult.posterior_predictive.__doc__.startswith("Draw samples from the posterior predictive")
    assert vorpex.FitResult.to_arviz.__doc__.startswith("Convert to an ArviZ InferenceData")
    assert "summary_frame()" in vorpex.FitResult.__doc__
    assert "seed=fit.seed" in vorpex.FitResult.seed.__doc__


def test_draw_shapes_key_order_and_layout(fit):
    flat, by_chain = fit.get_samples(), fit.get_samples_2d()
    for d in (flat, by_chain, fit.mean(), fit.std()):
        assert list(d) == NAMES
    for name in NAMES:
        assert flat[name].shape == (200,) and flat[name].dtype == np.float64
        assert by_chain[name].shape == (2, 100) and by_chain[name].flags.c_contiguous
        assert np.array_equal(by_chain[name][0], flat[name][:100])
        assert np.array_equal(by_chain[name][1], flat[name][100:])
    assert (flat["s"] > 0).all()
    # The chains moved and are not copies of each other.
    assert not np.array_equal(by_chain["mu"][0], by_chain["mu"][1])


def test_results_are_fresh_copies(fit):
    a = fit.get_samples()
    b2 = fit.get_samples_2d()
    assert a["mu"].flags.owndata and a["mu"].flags.writeable
    keep = a["mu"].copy()
    a["mu"][:] = 0.0
    b2["mu"][:] = 0.0
    fit.step_sizes()[0] = -1.0
    assert np.array_equal(fit.get_samples()["mu"], keep)
    assert np.array_equal(fit.get_samples_2d()["mu"].ravel(), keep)
    assert fit.step_sizes()[0] > 0
    assert fit.get_samples() is not fit.get_samples()


def test_moments_are_pooled_population_moments(fit):
    flat = fit.get_samples()
    mean, std = fit.mean(), fit.std()
    for name in NAMES:
        assert mean[name] == pytest.approx(flat[name].mean(), rel=1e-12)
        assert std[name] == pytest.approx(flat[name].std(ddof=0), rel=1e-12)
        assert type(mean[name]) is float


def test_chain_statistics(fit):
    rates, steps, divs = fit.accept_rates(), fit.step_sizes(), fit.divergences()
    assert len(rates) == len(steps) == len(divs) == 2
    assert all(type(v) is float and 0.0 <= v <= 1.0 for v in rates)
    assert all(type(v) is float and v > 0.0 for v in steps)
    assert all(type(v) is int and v >= 0 for v in divs)


def fixed(v, p):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.{p}f}"


def render_table(fit):
    """The summary table, written out from diagnostics() and the per-draw statistics: the accept
    rate and the divergence count are those of the recorded draws, warm-up divergences beside."""
    diags = fit.diagnostics()
    stats = fit.to_arviz().sample_stats
    rates = stats["acceptance_rate"].values.mean(axis=1)
    total = int(stats["diverging"].values.sum())
    warm = sum(fit.divergences()) - total
    chains, draws = fit.get_samples_2d()["mu"].shape
    rule = "\u2500" * 96
    lines = [f"{chains} chains \u00d7 {draws} draws per chain", "",
             f"{'Parameter':<12} {'mean':>8} {'std':>8} {'hdi_3%':>10} {'hdi_97%':>10} {'ess_bulk':>10} "
             f"{'ess_tail':>10} {'r_hat':>8} {'mcse_mean':>10}", rule]
    for d in diags:
        ess = [f"{d[k]:.0f}" if math.isfinite(d[k]) else "NaN" for k in ("ess_bulk", "ess_tail")]
        lines.append(f"{d['name']:<12} {fixed(d['mean'], 4):>8} {fixed(d['std'], 4):>8} {fixed(d['hdi_3%'], 4):>10} "
                     f"{fixed(d['hdi_97%'], 4):>10} {ess[0]:>10} {ess[1]:>10} {fixed(d['r_hat'], 4):>8} "
                     f"{fixed(d['mcse_mean'], 6):>10}")
    beside = f" ({warm} during warm-up)" if warm else ""
    lines += [rule, f"Mean accept rate: {fixed(sum(rates) / len(rates), 2)}  \u2502  "
                    f"Divergences: {total}{beside}"]
    lines += ["\u26a0  " + line for line in fit.advice()]
    return "\n".join(lines)


def test_summary_is_the_table_of_the_diagnostics(fit, long_fit):
    for f in (fit, long_fit):
        text = f.summary()
        assert isinstance(text, str)
        assert text == f.summary()
        assert text == render_table(f)


def test_diagnostics_records(fit):
    diags = fit.diagnostics()
    assert [d["name"] for d in diags] == NAMES
    flat = fit.get_samples()
    for d in diags:
        assert list(d) == ["name", "mean", "std", "hdi_3%", "hdi_97%", "ess_bulk", "ess_tail", "r_hat", "mcse_mean"]
        x = flat[d["name"]]
        assert d["mean"] == pytest.approx(x.mean(), rel=1e-12)
        assert d["std"] == pytest.approx(x.std(ddof=1), rel=1e-12)
        # The 94% highest-density interval: the narrowest holding floor(0.94 n) + 1 sorted draws.
        s = np.sort(x)
        k = int(np.floor(0.94 * s.size))
        i = int(np.argmin(s[k:] - s[: s.size - k]))
        assert (d["hdi_3%"], d["hdi_97%"]) == (s[i], s[i + k])
    assert fit.diagnostics() == diags and fit.diagnostics() is not diags


def test_repr(fit):
    mean, std = fit.mean(), fit.std()
    expected = "vorpex FitResult (2 chains \u00d7 100 draws)\n" + "\n".join(
        f"  {n}: mean={mean[n]:.4f}, std={std[n]:.4f}" for n in NAMES)
    assert repr(fit) == expected


def test_repr_of_a_fit_without_parameters_and_without_chains():
    empty = vorpex.sample(vorpex.ModelBuilder().build(), chains=2, draws=3, show_progress=False)
    assert repr(empty) == "vorpex FitResult (2 chains \u00d7 3 draws)\n"
    assert empty.get_samples() == {} and empty.get_samples_2d() == {} and empty.diagnostics() == []

    none = vorpex.sample(model(), chains=0, show_progress=False)
    assert repr(none) == "vorpex FitResult (0 chains \u00d7 0 draws)\n" + "\n".join(
        f"  {n}: mean=NaN, std=NaN" for n in NAMES)
    assert all(a.shape == (0,) for a in none.get_samples().values())
    assert all(a.shape == (0, 0) for a in none.get_samples_2d().values())
    assert none.accept_rates() == none.step_sizes() == none.divergences() == []
    # Without chains every statistic that needs draws is NaN and the table says so.
    diags = none.diagnostics()
    assert [d["name"] for d in diags] == NAMES
    assert all(math.isnan(d[k]) for d in diags for k in ("mean", "hdi_3%", "hdi_97%", "ess_bulk", "r_hat"))
    assert none.summary().startswith("0 chains \u00d7 0 draws per chain\n")


@pytest.mark.parametrize("thin", [1, 3])  # 3: chains of odd length, whose middle draw ArviZ drops
def test_diagnostics_agree_with_arviz(long_fit, thin):
    az = pytest.importorskip("arviz")
    f = long_fit if thin == 1 else vorpex.sample(model(), chains=4, draws=999, seed=9, thin=thin,
                                                 show_progress=False)
    by_chain = f.get_samples_2d()
    for d in f.diagnostics():
        x = by_chain[d["name"]]
        assert d["ess_bulk"] == pytest.approx(float(az.ess(x, method="bulk")), rel=0.01), d["name"]
        assert d["ess_tail"] == pytest.approx(float(az.ess(x, method="tail")), rel=0.01), d["name"]
        # Rank-normalised split R-hat, the larger of bulk and folded, as ArviZ's default.
        assert abs(d["r_hat"] - float(az.rhat(x))) < 1e-6, d["name"]
        assert np.allclose([d["hdi_3%"], d["hdi_97%"]], az.hdi(x.ravel(), hdi_prob=0.94), rtol=0,
                           atol=1e-12)
        assert d["mcse_mean"] == pytest.approx(float(az.mcse(x, method="mean")), rel=1e-6)


def test_summary_frame_and_html_form(fit):
    pd = pytest.importorskip("pandas")
    frame = fit.summary_frame()
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.index) == NAMES
    assert list(frame.columns) == ["mean", "sd", "hdi_3%", "hdi_97%", "mcse_mean", "ess_bulk",
                                   "ess_tail", "r_hat"]
    for d in fit.diagnostics():
        row = frame.loc[d["name"]]
        assert (row["mean"], row["sd"], row["r_hat"]) == (d["mean"], d["std"], d["r_hat"])
    html = fit._repr_html_()
    assert html.startswith("<div>") and "2 chains &times; 100 draws" in html and "seed 11" in html
    assert all(f"<th>{n}</th>" in html for n in NAMES)


def test_model_spec_repr_lists_parameters_and_likelihoods():
    b = vorpex.ModelBuilder({"y": np.zeros(3), "g": np.array([0, 1, 0])}, coords={"g": ["x", "y"]})
    tau = b.half_normal_prior("tau", 1.0)
    w = b.vector_normal_prior("w", 2, 0.0, tau, noncentered=True, dims="g")
    b.student_t_likelihood("obs", w["g"], 4.0, tau, "y")
    assert repr(b.build()) == (
        "vorpex.ModelSpec\n"
        "  parameters:\n"
        "    tau ~ half-normal prior (sigma=1.0)\n"
        "    w[2] ~ normal prior (mu=0.0, sigma=tau), noncentered, dims=g\n"
        "  likelihoods:\n"
        "    obs ~ Student-t likelihood (mu=w[g], nu=4.0, sigma=tau), observed 'y'\n"
        "  bound data: 2 keys")
