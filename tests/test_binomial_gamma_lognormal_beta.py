"""The binomial-logit, gamma-log, lognormal and beta-logit likelihoods: posteriors against
quadrature on a grid, recovery of known parameters, predictive draws, refused inputs, pickling and
batch_sample."""

import functools
import pickle

import numpy as np
import pytest
from scipy import special, stats

import vorpex

RNG = np.random.default_rng(20)
N = 24
X = np.linspace(-1.0, 1.0, N)
TRIALS = RNG.integers(0, 12, size=N).astype(float)
DATA = {
    "x": X,
    "n": TRIALS,
    "succ": RNG.binomial(TRIALS.astype(int), special.expit(0.4)).astype(float),
    "pos": RNG.gamma(3.0, np.exp(0.5) / 3.0, size=N),
    "logpos": np.exp(RNG.normal(-0.3, 0.6, size=N)),
    "frac": RNG.beta(0.6 * 8.0, 0.4 * 8.0, size=N),
}

# family -> (declare(builder, a, s), log density of the data at intercept a and parameter s,
#            (the family's parameter has a half_normal(2) prior; binomial has none)).
FAMILIES = {
    "binomial_logit": (
        lambda b, a, s: b.binomial_logit_likelihood("lik", a, "n", "succ"),
        lambda a, s: stats.binom.logpmf(DATA["succ"], DATA["n"], special.expit(a)),
    ),
    "gamma_log": (
        lambda b, a, s: b.gamma_log_likelihood("lik", a, s, "pos"),
        lambda a, s: stats.gamma.logpdf(DATA["pos"], s, scale=np.exp(a) / s),
    ),
    "lognormal": (
        lambda b, a, s: b.lognormal_likelihood("lik", a, s, "logpos"),
        lambda a, s: stats.lognorm.logpdf(DATA["logpos"], s, scale=np.exp(a)),
    ),
    "beta_logit": (
        lambda b, a, s: b.beta_logit_likelihood("lik", a, s, "frac"),
        lambda a, s: stats.beta.logpdf(DATA["frac"], special.expit(a) * s, special.expit(-a) * s),
    ),
}


def intercept_model(family, data=DATA):
    """a ~ normal(0, 1.5) as the mean (eta or mu) and s ~ half_normal(2) as the family's
    parameter."""
    b = vorpex.ModelBuilder(data)
    a = b.normal_prior("a", 0.0, 1.5)
    s = b.half_normal_prior("s", 2.0)
    FAMILIES[family][0](b, a, s)
    return b.build()


@functools.cache
def quadrature(family):
    """Posterior means and sds of a and s on a 2-D grid (for the binomial, s keeps its prior)."""
    a = np.linspace(-2.5, 2.5, 301)[:, None, None]
    s = np.linspace(1e-3, 9.0, 451)[None, :, None]
    lp = stats.norm.logpdf(a[..., 0], 0.0, 1.5) + stats.halfnorm.logpdf(s[..., 0], scale=2.0)
    lp = lp + FAMILIES[family][1](a, s).sum(axis=-1)
    w = np.exp(lp - lp.max())
    w /= w.sum()
    out = {}
    for name, grid in (("a", a[..., 0]), ("s", s[..., 0])):
        mean = (w * grid).sum()
        out[name] = (mean, np.sqrt((w * (grid - mean) ** 2).sum()))
    return out


@pytest.mark.parametrize("family", list(FAMILIES))
def test_posterior_matches_quadrature(family):
    fit = vorpex.sample(intercept_model(family), chains=4, draws=1500, warmup=500, seed=7,
                        show_progress=False)
    means, sds = fit.mean(), fit.std()
    for name, (mean, sd) in quadrature(family).items():
        # Four standard errors at an effective sample size of 1000 (of the 6000 draws); the
        # spread within 8 %.
        assert abs(means[name] - mean) < 4.0 * sd / np.sqrt(1000.0), (name, means[name], mean)
        assert abs(sds[name] / sd - 1.0) < 0.08, (name, sds[name], sd)


def simulated(family, rng, n=600):
    """Data of `family` with eta (or mu) = 0.3 - 0.7 x and parameter 2.5, and the truth."""
    x = rng.uniform(-1.5, 1.5, size=n)
    eta = 0.3 - 0.7 * x
    data = {"x": x}
    if family == "binomial_logit":
        data["n"] = rng.integers(1, 30, size=n).astype(float)
        data["y"] = rng.binomial(data["n"].astype(int), special.expit(eta)).astype(float)
    elif family == "gamma_log":
        data["y"] = rng.gamma(2.5, np.exp(eta) / 2.5)
    elif family == "lognormal":
        data["y"] = np.exp(rng.normal(eta, 2.5))
    else:
        m = special.expit(eta)
        data["y"] = np.clip(rng.beta(m * 2.5, (1.0 - m) * 2.5), 1e-12, 1.0 - 1e-12)
    return data


@pytest.mark.parametrize("family", list(FAMILIES))
def test_known_parameters_are_recovered(family):
    data = simulated(family, np.random.default_rng(3))
    b = vorpex.ModelBuilder(data)
    a = b.normal_prior("a", 0.0, 2.0)
    slope = b.normal_prior("slope", 0.0, 2.0)
    s = b.half_normal_prior("s", 5.0)
    eta = a + slope * "x"
    if family == "binomial_logit":
        b.binomial_logit_likelihood("lik", eta, "n", "y")
    else:
        getattr(b, family + "_likelihood")("lik", eta, s, "y")
    fit = vorpex.sample(b.build(), chains=2, draws=500, warmup=300, seed=5, show_progress=False)
    means, sds = fit.mean(), fit.std()
    truth = {"a": 0.3, "slope": -0.7} | ({} if family == "binomial_logit" else {"s": 2.5})
    for name, value in truth.items():
        assert abs(means[name] - value) < 4.0 * sds[name], (name, means[name], sds[name])


# family -> (dtype of the draws, check of one array of draws against the family's support).
SUPPORT = {
    "binomial_logit": (np.int64, lambda d: np.all((d >= 0) & (d <= DATA["n"]))),
    "gamma_log": (np.float64, lambda d: np.all(d > 0)),
    "lognormal": (np.float64, lambda d: np.all(d > 0)),
    "beta_logit": (np.float64, lambda d: np.all((d >= 0) & (d <= 1))),
}


@pytest.mark.parametrize("family", list(FAMILIES))
def test_predictive_draws_have_the_familys_dtype_shape_and_support(family):
    spec = intercept_model(family)
    dtype, inside = SUPPORT[family]
    fit = vorpex.sample(spec, chains=2, draws=60, warmup=60, seed=3, show_progress=False)
    post = fit.posterior_predictive(n_samples=50, seed=1)["lik"]
    prior = vorpex.sample_prior_predictive(spec, n_samples=40, seed=2)["lik"]
    for draws, rows in ((post, 50), (prior, 40)):
        assert draws.dtype == dtype and draws.shape == (rows, N)
        assert inside(draws)
        assert np.unique(draws).size > 1
    np.testing.assert_array_equal(post, fit.posterior_predictive(n_samples=50, seed=1)["lik"])
    if family == "binomial_logit":
        # A row with no trials has no successes in any draw; the mean follows n logistic(a).
        assert np.all(post[:, DATA["n"] == 0] == 0)
        full = fit.posterior_predictive(seed=4)["lik"]
        p = special.expit(fit.get_samples_2d()["a"].ravel())
        tol = 5.0 * np.sqrt(DATA["n"] * 0.25 / full.shape[0]) + 1e-12
        assert np.all(np.abs(full.mean(axis=0) - DATA["n"] * p.mean()) <= tol)


def declared(family, data, param=1.5, declare_data=False):
    b = vorpex.ModelBuilder(data if declare_data else None)
    a = b.normal_prior("a", 0.0, 1.0)
    if family == "binomial_logit":
        b.binomial_logit_likelihood("lik", a, "n", "y")
    else:
        getattr(b, family + "_likelihood")("lik", a, param, "y")
    return b.build()


@pytest.mark.parametrize(
    "family, data, message",
    [
        ("binomial_logit", {"y": [1.0, 4.0], "n": [3.0, 3.0]},
         r"^Observed data key 'y' of binomial_logit_likelihood 'lik' holds 4.0 at index 1; each "
         r"value must be a non-negative integer no larger than its trials \(3.0 in 'n'\)$"),
        ("binomial_logit", {"y": [1.0, -1.0], "n": [3.0, 3.0]}, r"'y' .* holds -1.0 at index 1"),
        ("binomial_logit", {"y": [0.5, 1.0], "n": [3.0, 3.0]}, r"'y' .* holds 0.5 at index 0"),
        ("binomial_logit", {"y": [1.0, 1.0], "n": [3.0, 2.5]},
         r"^Trials key 'n' of binomial_logit_likelihood 'lik' holds 2.5 at index 1; each value "
         r"must be a non-negative integer$"),
        ("binomial_logit", {"y": [0.0, 1.0], "n": [-2.0, 3.0]}, r"Trials key 'n' .* holds -2.0 at index 0"),
        ("binomial_logit", {"y": [0.0, 1.0], "n": [1.0, np.nan]},
         r"Data key 'n' holds a non-finite value \(nan\) at index 1"),
        ("binomial_logit", {"y": [0.0, 1.0]}, r"Missing data key: n"),
        ("binomial_logit", {"y": [0.0, 1.0], "n": [1.0, 2.0, 3.0]},
         r"Data key 'n' has length 3 but likelihood 'lik' has 2 observations \(the length of "
         r"observed data key 'y'\)"),
        ("gamma_log", {"y": [1.0, 0.0]},
         r"'y' of gamma_log_likelihood 'lik' holds 0.0 at index 1; each value must be positive"),
        ("lognormal", {"y": [-2.0, 1.0]}, r"'y' of lognormal_likelihood 'lik' holds -2.0 at index 0"),
        ("beta_logit", {"y": [0.5, 1.0]},
         r"'y' of beta_logit_likelihood 'lik' holds 1.0 at index 1; each value must be strictly "
         r"between 0 and 1"),
        ("beta_logit", {"y": [0.0, 0.5]}, r"holds 0.0 at index 0"),
        ("gamma_log", {"y": [1.0]}, None),  # fixed shape 0: refused when compiled
    ],
)
def test_refused_observations_trials_and_parameters(family, data, message):
    data = {k: np.array(v) for k, v in data.items()}
    param = 0.0 if message is None else 1.5
    if message is None:
        message = r"Likelihood 'lik': 'shape' must be positive and finite, got 0.0"
        with pytest.raises(ValueError, match=message):  # build() needs no data to see it
            declared(family, data, param)
        return
    spec = declared(family, data, param)
    for call in (lambda: vorpex.sample(spec, data, chains=1, draws=5, warmup=5,
                                       show_progress=False),
                 lambda: vorpex.sample_prior_predictive(spec, data, n_samples=3, seed=1)):
        with pytest.raises(ValueError, match=message):
            call()


def test_declaration_errors():
    b = vorpex.ModelBuilder({"y": np.array([1.0, 2.0]), "n": np.array([3.0, 3.0])})
    a = b.normal_prior("a", 0.0, 1.0)
    with pytest.raises(ValueError, match=r"trials key 'm' not found in bound data. Available "
                                         r"1-D keys: \[y, n\]"):
        b.binomial_logit_likelihood("lik", a, "m", "y")
    with pytest.raises(TypeError, match="trials_key"):
        b.binomial_logit_likelihood("lik", a, 3, "y")
    with pytest.raises(ValueError, match="phi must be a float, a ParamRef or an Expr"):
        b.beta_logit_likelihood("lik", a, "wide", "y")
    with pytest.raises(ValueError, match="shape must be a float, a ParamRef or an Expr"):
        b.gamma_log_likelihood("lik", a, None, "y")
    with pytest.raises(ValueError, match="mu_expr must be an Expr"):
        b.lognormal_likelihood("lik", None, 1.0, "y")
    # A parameter whose prior does not keep it positive cannot be a precision.
    b.beta_logit_likelihood("frac", a, a, "y")
    with pytest.raises(ValueError, match=r"'phi' names parameter 'a', whose normal prior does not "
                                         r"keep it positive"):
        vorpex.sample(b.build(), chains=1, draws=5, warmup=5, show_progress=False)


@pytest.mark.parametrize("family", list(FAMILIES))
def test_pickled_specs_and_fits_give_the_same_draws(family):
    spec = intercept_model(family)
    again = pickle.loads(pickle.dumps(spec))
    one = vorpex.sample(spec, chains=1, draws=30, warmup=30, seed=4, show_progress=False)
    two = vorpex.sample(again, chains=1, draws=30, warmup=30, seed=4, show_progress=False)
    np.testing.assert_array_equal(one.get_samples()["a"], two.get_samples()["a"])
    fit = pickle.loads(pickle.dumps(one))
    np.testing.assert_array_equal(fit.posterior_predictive(seed=2)["lik"],
                                  one.posterior_predictive(seed=2)["lik"])


def test_batch_sample_fits_each_family_with_its_data():
    models = [(intercept_model(f, data=None), DATA) for f in FAMILIES]
    results = vorpex.batch_sample(models, draws=400, warmup=300, seed=9, show_progress=False)
    for family, r in zip(FAMILIES, results):
        want = quadrature(family)["a"]
        assert abs(r.mean()["a"] - want[0]) < 5.0 * want[1] / np.sqrt(100.0), family
    # Other trial counts in the call's data give another posterior.
    more = dict(DATA, n=DATA["n"] * 2.0)
    (r,) = vorpex.batch_sample([(intercept_model("binomial_logit", data=None), more)],
                               draws=400, warmup=300, seed=9, show_progress=False)
    assert r.mean()["a"] < results[0].mean()["a"] - 0.3
