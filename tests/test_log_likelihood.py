"""FitResult.to_arviz(include_log_likelihood=True): the log_likelihood group's names and shapes,
its values against SciPy's densities for every likelihood family, against the fit's own lp, and
arviz.loo / arviz.compare on it."""

import sys
import types

import numpy as np
import pytest
from scipy import special, stats

import vorpex

CHAINS, DRAWS, N = 2, 60, 12


def run(spec, draws=DRAWS, seed=1):
    return vorpex.sample(spec, chains=CHAINS, draws=draws, warmup=100, seed=seed,
                         show_progress=False)


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=N)
    X = rng.normal(size=(N, 2))
    eta = 0.3 + 0.8 * x
    return {
        "x": x,
        "X": X,
        "y": 1.0 + 2.0 * x + 0.5 * rng.normal(size=N),
        "bin": (rng.uniform(size=N) < special.expit(eta)).astype(float),
        "k": rng.poisson(np.exp(eta)).astype(float),
        "n": rng.integers(0, 9, size=N).astype(float),
        "pos": rng.gamma(2.0, np.exp(eta) / 2.0),
        "frac": rng.beta(2.0, 3.0, size=N),
    }


def with_successes(data, seed=1):
    """Adds "succ": successes of data["n"] trials."""
    data["succ"] = np.random.default_rng(seed).binomial(data["n"].astype(int), 0.4).astype(float)
    return data


# (family, declare(builder, a, slope, s, w) -> None, density(draws, data) -> (C, D, N) array).
# The draws are get_samples_2d(); every mean form appears: a fused linear mean, a scalar mean and
# a matrix product.
FAMILIES = [
    ("normal_linear",
     lambda b, a, sl, s, w: b.normal_likelihood("lik", sl * "x" + a, s, "y"),
     lambda d, data: stats.norm.logpdf(data["y"], d["a"][..., None] + d["b"][..., None] * data["x"],
                                       d["s"][..., None])),
    ("normal_scalar_mean",
     lambda b, a, sl, s, w: b.normal_likelihood("lik", a, 1.5, "y"),
     lambda d, data: stats.norm.logpdf(data["y"], d["a"][..., None], 1.5)),
    ("normal_matrix",
     lambda b, a, sl, s, w: b.normal_likelihood("lik", a + w @ "X", s, "y"),
     lambda d, data: stats.norm.logpdf(
         data["y"], d["a"][..., None] + np.einsum("cdk,nk->cdn", np.stack([d["w[0]"], d["w[1]"]], -1),
                                                  data["X"]), d["s"][..., None])),
    ("student_t",
     lambda b, a, sl, s, w: b.student_t_likelihood("lik", sl * "x" + a, 4.0, s, "y"),
     lambda d, data: stats.t.logpdf(data["y"], 4.0, d["a"][..., None] + d["b"][..., None] * data["x"],
                                    d["s"][..., None])),
    ("bernoulli_logit",
     lambda b, a, sl, s, w: b.bernoulli_logit_likelihood("lik", sl * "x" + a, "bin"),
     lambda d, data: stats.bernoulli.logpmf(
         data["bin"], special.expit(d["a"][..., None] + d["b"][..., None] * data["x"]))),
    ("poisson_log",
     lambda b, a, sl, s, w: b.poisson_log_likelihood("lik", sl * "x" + a, "k"),
     lambda d, data: stats.poisson.logpmf(data["k"],
                                          np.exp(d["a"][..., None] + d["b"][..., None] * data["x"]))),
    ("negative_binomial_log",
     lambda b, a, sl, s, w: b.negative_binomial_log_likelihood("lik", sl * "x" + a, s, "k"),
     lambda d, data: stats.nbinom.logpmf(
         data["k"], d["s"][..., None],
         d["s"][..., None] / (d["s"][..., None] + np.exp(d["a"][..., None] + d["b"][..., None] * data["x"])))),
    ("binomial_logit",
     lambda b, a, sl, s, w: b.binomial_logit_likelihood("lik", sl * "x" + a, "n", "succ"),
     lambda d, data: stats.binom.logpmf(
         data["succ"], data["n"], special.expit(d["a"][..., None] + d["b"][..., None] * data["x"]))),
    ("gamma_log",
     lambda b, a, sl, s, w: b.gamma_log_likelihood("lik", sl * "x" + a, s, "pos"),
     lambda d, data: stats.gamma.logpdf(
         data["pos"], d["s"][..., None],
         scale=np.exp(d["a"][..., None] + d["b"][..., None] * data["x"]) / d["s"][..., None])),
    ("lognormal",
     lambda b, a, sl, s, w: b.lognormal_likelihood("lik", a + w @ "X", s, "pos"),
     lambda d, data: stats.lognorm.logpdf(
         data["pos"], d["s"][..., None],
         scale=np.exp(d["a"][..., None] + np.einsum("cdk,nk->cdn", np.stack([d["w[0]"], d["w[1]"]], -1),
                                                    data["X"])))),
    ("beta_logit",
     lambda b, a, sl, s, w: b.beta_logit_likelihood("lik", a, s, "frac"),
     lambda d, data: stats.beta.logpdf(
         data["frac"], special.expit(d["a"][..., None]) * d["s"][..., None],
         special.expit(-d["a"][..., None]) * d["s"][..., None])),
]


def family_model(declare, data):
    b = vorpex.ModelBuilder(data)
    a = b.normal_prior("a", 0.0, 1.0)
    sl = b.normal_prior("b", 0.0, 1.0)
    s = b.half_normal_prior("s", 2.0)
    w = b.vector_normal_prior("w", 2, 0.0, 1.0)
    declare(b, a, sl, s, w)
    return b.build()


class FakeArviz(types.ModuleType):
    """Stands in for ArviZ 0.x: keeps the groups handed to from_dict."""

    __version__ = "0.23.0"

    def __init__(self):
        super().__init__("arviz")
        self.groups = None

    def from_dict(self, coords=None, dims=None, **groups):
        self.groups = groups
        return "inference-data"


@pytest.fixture
def fake_arviz(monkeypatch):
    fake = FakeArviz()
    monkeypatch.setitem(sys.modules, "arviz", fake)
    return fake


@pytest.mark.parametrize("family,declare,density", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_pointwise_values_are_the_scipy_densities_at_each_draw(fake_arviz, family, declare, density):
    data = with_successes(make_data())
    fit = run(family_model(declare, data))
    fit.to_arviz(include_log_likelihood=True)
    ll = fake_arviz.groups["log_likelihood"]
    assert list(ll) == ["lik"]
    got = ll["lik"]
    assert got.dtype == np.float64 and got.shape == (CHAINS, DRAWS, N)
    want = density(fit.get_samples_2d(), data)
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-10)


def test_one_variable_per_likelihood_named_as_declared(fake_arviz):
    data = make_data()
    data["y2"] = data["y"][:5].copy()
    b = vorpex.ModelBuilder(data)
    a = b.normal_prior("a", 0.0, 1.0)
    sl = b.normal_prior("b", 0.0, 1.0)
    b.poisson_log_likelihood("counts", a + sl * "x", "k")
    b.normal_likelihood("short", a, 1.0, "y2")
    fit = vorpex.sample(b.build(), data={"x": data["x"][:5].copy(), "k": data["k"][:5].copy()},
                        chains=3, draws=7, warmup=20, show_progress=False)
    fit.to_arviz(include_ppc=True, include_log_likelihood=True)
    groups = fake_arviz.groups
    assert list(groups) == ["posterior", "sample_stats", "log_likelihood", "posterior_predictive",
                            "observed_data", "constant_data"]
    assert {k: v.shape for k, v in groups["log_likelihood"].items()} == {
        "counts": (3, 7, 5), "short": (3, 7, 5)}
    # Without the keyword there is no such group.
    fit.to_arviz()
    assert "log_likelihood" not in fake_arviz.groups


def test_pointwise_sums_plus_priors_are_the_fits_lp(fake_arviz):
    """With identity-transformed parameters only, the sampler's lp is the log prior plus the sum
    of the pointwise values, draw by draw."""
    data = make_data()
    b = vorpex.ModelBuilder(data)
    a = b.normal_prior("a", 0.0, 1.0)
    sl = b.normal_prior("b", 0.0, 2.0)
    b.normal_likelihood("y", a + sl * "x", 0.7, "y")
    b.bernoulli_logit_likelihood("bin", a + sl * "x", "bin")
    b.poisson_log_likelihood("k", sl * "x" + a, "k")
    fit = run(b.build())
    fit.to_arviz(include_log_likelihood=True)
    groups = fake_arviz.groups
    post = groups["posterior"]
    prior = stats.norm.logpdf(post["a"], 0.0, 1.0) + stats.norm.logpdf(post["b"], 0.0, 2.0)
    total = prior + sum(v.sum(axis=-1) for v in groups["log_likelihood"].values())
    np.testing.assert_allclose(total, groups["sample_stats"]["lp"], rtol=1e-9, atol=1e-9)


def test_model_without_likelihoods_has_no_group(fake_arviz):
    b = vorpex.ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    vorpex.sample(b.build(), chains=1, draws=5, warmup=5, show_progress=False).to_arviz(
        include_log_likelihood=True)
    assert list(fake_arviz.groups) == ["posterior", "sample_stats"]


@pytest.mark.parametrize(
    "call,error,match",
    [
        (lambda f: f.to_arviz(include_log_likelihood=1), TypeError, "^argument 'include_log_likelihood': "),
        (lambda f: f.to_arviz(include_log_likelihood=None), TypeError, "^argument 'include_log_likelihood': "),
        (lambda f: f.to_arviz(False, None, 42, True), TypeError, None),  # keyword-only
    ],
)
def test_bad_arguments_fail_before_arviz_is_called(fake_arviz, call, error, match):
    b = vorpex.ModelBuilder({"y": np.zeros(3)})
    b.normal_likelihood("y", b.normal_prior("a", 0.0, 1.0), 1.0, "y")
    fit = vorpex.sample(b.build(), chains=1, draws=5, warmup=5, show_progress=False)
    with pytest.raises(error, match=match):
        call(fit)
    assert fake_arviz.groups is None


def test_signature_and_docstring_name_the_keyword():
    import inspect
    p = inspect.signature(vorpex.FitResult.to_arviz).parameters["include_log_likelihood"]
    assert p.kind is inspect.Parameter.KEYWORD_ONLY and p.default is False
    assert "log_likelihood" in vorpex.FitResult.to_arviz.__doc__


# ---- with the installed ArviZ ----

def poisson_models():
    """Counts that depend on x: the model with the slope explains them, the intercept-only model
    does not."""
    rng = np.random.default_rng(7)
    n = 80
    x = rng.normal(size=n)
    k = rng.poisson(np.exp(0.5 + 0.9 * x)).astype(float)
    data = {"x": x, "k": k}
    b = vorpex.ModelBuilder(data)
    a = b.normal_prior("a", 0.0, 2.0)
    sl = b.normal_prior("b", 0.0, 2.0)
    b.poisson_log_likelihood("k", a + sl * "x", "k")
    with_slope = vorpex.sample(b.build(), chains=2, draws=500, warmup=300, seed=3, show_progress=False)
    b = vorpex.ModelBuilder(data)
    b.poisson_log_likelihood("k", b.normal_prior("a", 0.0, 2.0), "k")
    flat = vorpex.sample(b.build(), chains=2, draws=500, warmup=300, seed=3, show_progress=False)
    return with_slope, flat


def test_loo_agrees_with_psis_on_the_exported_values_and_compare_ranks_models():
    az = pytest.importorskip("arviz")
    with_slope, flat = poisson_models()
    idata = with_slope.to_arviz(include_log_likelihood=True)
    ll = idata.log_likelihood["k"]
    assert ll.dims == ("chain", "draw", "k_dim_0") and ll.shape == (2, 500, 80)
    loo = az.loo(idata, pointwise=True, reff=1.0)
    # ArviZ's own PSIS from the exported values: elpd_i = log sum_s w_is p(y_i | theta_s).
    values = ll.stack(__sample__=("chain", "draw")).transpose(..., "__sample__")
    log_w, _ = az.psislw(-values, reff=1.0)
    elpd_i = special.logsumexp(values.values + log_w.values, axis=-1)
    np.testing.assert_allclose(loo.loo_i.values, elpd_i, rtol=1e-10)
    assert np.isclose(loo.elpd_loo, elpd_i.sum())
    # Well specified, two parameters: the LOO estimate sits just below the in-sample lpd.
    lpd = (special.logsumexp(values.values, axis=-1) - np.log(values.shape[-1])).sum()
    assert np.isfinite(loo.elpd_loo) and 0.0 < lpd - loo.elpd_loo < 5.0
    assert (loo.pareto_k.values < 0.7).all()
    table = az.compare({"slope": idata, "flat": flat.to_arviz(include_log_likelihood=True)})
    assert list(table.index) == ["slope", "flat"]
    assert table.loc["flat", "elpd_diff"] > 4 * table.loc["flat", "dse"]
