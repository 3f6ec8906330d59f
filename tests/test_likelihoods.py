"""The Student-t, Bernoulli-logit, Poisson-log and negative-binomial likelihoods: declaration and
compilation checks, predictive draws, and posteriors against long reference runs of another tool
(tests/data/glm_*.json, made by tests/data/make_glm_references.py)."""

import json
import pathlib

import numpy as np
import pytest

import vorpex

DATA = pathlib.Path(__file__).parent / "data"


def simple(family, y, **kw):
    """One intercept `a` (normal(0, 1)) as the mean of a likelihood of `family` over y."""
    b = vorpex.ModelBuilder({"y": np.asarray(y, dtype=float)})
    a = b.normal_prior("a", 0.0, 1.0)
    s = b.half_normal_prior("s", 1.0)
    if family == "student_t":
        b.student_t_likelihood("lik", a, kw.get("nu", 4.0), kw.get("sigma", s), "y")
    elif family == "bernoulli_logit":
        b.bernoulli_logit_likelihood("lik", a, "y")
    elif family == "poisson_log":
        b.poisson_log_likelihood("lik", a, "y")
    else:
        b.negative_binomial_log_likelihood("lik", a, kw.get("phi", 2.0), "y")
    return b.build()


@pytest.mark.parametrize(
    "family, y, message",
    [
        ("bernoulli_logit", [0.0, 1.0, 2.0],
         r"Observed data key 'y' of bernoulli_logit_likelihood 'lik' holds 2.0 at index 2; "
         r"each value must be 0 or 1"),
        ("poisson_log", [1.0, -1.0],
         r"'y' of poisson_log_likelihood 'lik' holds -1.0 at index 1; each value must be a "
         r"non-negative integer"),
        ("negative_binomial_log", [0.0, 3.5],
         r"holds 3.5 at index 1; each value must be a non-negative integer"),
        ("poisson_log", [1.0, np.nan], r"Data key 'y' holds a non-finite value \(nan\) at index 1"),
        ("student_t", [0.2, np.inf], r"Data key 'y' holds a non-finite value \(inf\) at index 1"),
    ],
)
def test_observations_outside_the_support_are_refused(family, y, message):
    with pytest.raises(ValueError, match=message):
        vorpex.sample(simple(family, y), chains=1, draws=5, warmup=5, show_progress=False)


@pytest.mark.parametrize(
    "family, kw, message",
    [
        ("student_t", {"nu": 0.0}, r"Likelihood 'lik': 'nu' must be positive and finite, got 0.0"),
        ("student_t", {"sigma": -1.0},
         r"Likelihood 'lik': 'sigma' must be positive and finite, got -1.0"),
        ("negative_binomial_log", {"phi": float("inf")},
         r"Likelihood 'lik': 'phi' must be positive and finite, got inf"),
    ],
)
def test_impossible_fixed_parameters_are_refused_at_compilation(family, kw, message):
    # Declaring succeeds; build() compiles the model and refuses it.
    with pytest.raises(ValueError, match=message):
        simple(family, [0.0, 1.0], **kw)


def test_a_parameter_that_is_not_positive_is_refused_as_phi():
    b = vorpex.ModelBuilder({"y": np.array([0.0, 2.0])})
    a = b.normal_prior("a", 0.0, 1.0)
    b.negative_binomial_log_likelihood("lik", a, a, "y")
    with pytest.raises(ValueError, match=r"'phi' names parameter 'a', whose normal prior does not "
                                         r"keep it positive"):
        vorpex.sample(b.build(), chains=1, draws=5, warmup=5, show_progress=False)


def test_argument_errors():
    b = vorpex.ModelBuilder()
    a = b.normal_prior("a", 0.0, 1.0)
    with pytest.raises(ValueError, match="eta_expr must be an Expr"):
        b.poisson_log_likelihood("lik", None, "y")
    with pytest.raises(ValueError, match="phi must be a float, a ParamRef or an Expr"):
        b.negative_binomial_log_likelihood("lik", a, "two", "y")
    with pytest.raises(ValueError, match="nu must be a float, a ParamRef or an Expr"):
        b.student_t_likelihood("lik", a, None, 1.0, "y")
    with pytest.raises(TypeError):
        b.bernoulli_logit_likelihood("lik", a)


@pytest.mark.parametrize("family", ["bernoulli_logit", "poisson_log", "negative_binomial_log"])
def test_predictive_draws_are_integers_in_the_support(family):
    spec = simple(family, [0.0, 1.0, 1.0, 0.0])
    fit = vorpex.sample(spec, chains=2, draws=50, warmup=50, seed=3, show_progress=False)
    rep = fit.posterior_predictive(seed=1)["lik"]
    assert rep.shape == (100, 4)
    assert np.all(rep == np.floor(rep)) and np.all(rep >= 0)
    if family == "bernoulli_logit":
        assert set(np.unique(rep)) <= {0.0, 1.0}
    prior = vorpex.sample_prior_predictive(spec, n_samples=200, seed=5)
    obs = prior["observations"]["lik"] if "observations" in prior else prior["lik"]
    assert np.all(obs == np.floor(obs)) and np.all(obs >= 0)
    # Reproducible from the seed.
    np.testing.assert_array_equal(rep, fit.posterior_predictive(seed=1)["lik"])


def test_student_t_likelihood_is_robust_to_an_outlier():
    y = np.array([0.1, -0.2, 0.05, 0.3, -0.1, 0.0, 0.2, -0.15, 50.0])
    b = vorpex.ModelBuilder({"y": y})
    mu = b.normal_prior("mu", 0.0, 10.0)
    b.student_t_likelihood("lik", mu, 2.0, 0.3, "y")
    fit = vorpex.sample(b.build(), chains=2, draws=1000, warmup=500, seed=11, show_progress=False)
    # A normal likelihood would put mu near mean(y) = 5.6; the t likelihood ignores the outlier.
    assert abs(fit.mean()["mu"]) < 0.3


def load(name):
    return json.loads((DATA / f"glm_{name}.json").read_text())


def check_posterior(fit, reference):
    means, sds = fit.mean(), fit.std()
    for name, ref in reference["posterior"].items():
        # 6 standard errors of the difference (the reference's and ours, ESS >= ~2000 here),
        # and the spread within 10 %.
        tol = 6.0 * np.hypot(ref["mcse"], ref["sd"] / np.sqrt(2000.0))
        assert abs(means[name] - ref["mean"]) < tol, (name, means[name], ref)
        assert abs(sds[name] / ref["sd"] - 1.0) < 0.1, (name, sds[name], ref)


def run(spec, data):
    return vorpex.sample(spec, data, chains=4, draws=2000, warmup=1000, seed=2024,
                         show_progress=False)


@pytest.mark.parametrize("family", ["logistic", "poisson"])
def test_glm_posterior_matches_the_reference(family):
    ref = load(family)
    X, y = np.array(ref["data"]["X"]), np.array(ref["data"]["y"])
    b = vorpex.ModelBuilder()
    alpha = b.normal_prior("alpha", *ref["priors"]["alpha"])
    beta = b.vector_normal_prior("beta", 2, *ref["priors"]["beta"])
    likelihood = b.bernoulli_logit_likelihood if family == "logistic" else b.poisson_log_likelihood
    likelihood("y", alpha + beta @ "X", "y")
    check_posterior(run(b.build(), {"X": X, "y": y}), ref)


def test_negative_binomial_regression_posterior_matches_the_reference():
    ref = load("negative_binomial")
    x, y = np.array(ref["data"]["x"]), np.array(ref["data"]["y"])
    b = vorpex.ModelBuilder()
    alpha = b.normal_prior("alpha", *ref["priors"]["alpha"])
    slope = b.normal_prior("b", *ref["priors"]["b"])
    phi = b.gamma_prior("phi", *ref["priors"]["phi"])
    b.negative_binomial_log_likelihood("y", alpha + slope * "x", phi, "y")
    check_posterior(run(b.build(), {"x": x, "y": y}), ref)


def test_likelihood_specs_pickle_round_trip():
    import pickle

    spec = simple("negative_binomial_log", [0.0, 3.0, 1.0])
    again = pickle.loads(pickle.dumps(spec))
    a = vorpex.sample(spec, chains=1, draws=20, warmup=20, seed=4, show_progress=False)
    b = vorpex.sample(again, chains=1, draws=20, warmup=20, seed=4, show_progress=False)
    np.testing.assert_array_equal(a.get_samples()["a"], b.get_samples()["a"])
    fit = pickle.loads(pickle.dumps(a))
    np.testing.assert_array_equal(fit.posterior_predictive(seed=2)["lik"],
                                  a.posterior_predictive(seed=2)["lik"])


# ---- integer and boolean observation arrays ----

def glm(family, data):
    """Intercept and slope on x, with `family`'s likelihood over data["y"]."""
    b = vorpex.ModelBuilder(data)
    a = b.normal_prior("a", 0.0, 1.0)
    slope = b.normal_prior("b", 0.0, 1.0)
    getattr(b, family + "_likelihood")("lik", a + slope * "x", *([2.0] if "binomial" in family else []), "y")
    return b.build()


COUNTS = [0, 3, 1, 7, 2, 0, 1, 4]
OUTCOMES = [0, 1, 1, 0, 1, 1, 0, 1]
X = np.linspace(-1.0, 1.0, len(COUNTS))


@pytest.mark.parametrize(
    "family, values, dtype",
    [("bernoulli_logit", OUTCOMES, dt) for dt in (np.bool_, np.int8, np.int32, np.int64, np.uint8)]
    + [("poisson_log", COUNTS, dt) for dt in (np.int16, np.int32, np.int64, np.uint32, np.uint64)]
    + [("negative_binomial_log", COUNTS, dt) for dt in (np.int32, np.int64)],
)
def test_integer_and_boolean_observations_give_the_float64_fit(family, values, dtype):
    y = np.array(values).astype(dtype)
    want = vorpex.sample(glm(family, {"x": X, "y": y.astype(np.float64)}), chains=2, draws=30,
                         warmup=30, seed=4, show_progress=False)
    bound = vorpex.sample(glm(family, {"x": X, "y": y}), chains=2, draws=30, warmup=30, seed=4,
                          show_progress=False)
    called = vorpex.sample(glm(family, {"x": X, "y": np.zeros(len(X))}), data={"y": y}, chains=2,
                           draws=30, warmup=30, seed=4, show_progress=False)
    for fit in bound, called:
        for key, draws in want.get_samples_2d().items():
            np.testing.assert_array_equal(fit.get_samples_2d()[key], draws)


@pytest.mark.parametrize(
    "family, y, message",
    [
        ("bernoulli_logit", np.array([0, 2], dtype=np.int32), r"'y' of bernoulli_logit_likelihood 'lik' holds 2.0 at index 1"),
        ("poisson_log", np.array([1, -3, 0], dtype=np.int64), r"'y' of poisson_log_likelihood 'lik' holds -3.0 at index 1"),
        ("poisson_log", np.array([1, 2**63], dtype=np.uint64), r"holds \S+ at index 1; each value must be a non-negative integer"),
        ("negative_binomial_log", np.array([-1], dtype=np.int8), r"holds -1.0 at index 0"),
    ],
)
def test_integer_observations_outside_the_support_are_refused(family, y, message):
    # Refused by build(), which compiles against the bound data, and by sample() with the data
    # given in the call.
    with pytest.raises(ValueError, match=message):
        glm(family, {"x": X[: len(y)].copy(), "y": y})
    spec = glm(family, {"x": X[: len(y)].copy(), "y": np.zeros(len(y))})
    with pytest.raises(ValueError, match=message):
        vorpex.sample(spec, {"y": y}, chains=1, draws=5, warmup=5, show_progress=False)


def test_integer_and_boolean_covariates_and_design_matrices_are_converted_too():
    rng = np.random.default_rng(5)
    groups = rng.integers(0, 3, size=30)
    indicators = np.eye(3, dtype=bool)[groups]  # one indicator column per group
    dose = rng.integers(0, 4, size=30).astype(np.int32)
    y = (groups + 0.5 * dose + rng.normal(size=30)).astype(float)

    def fit(X, x):
        b = vorpex.ModelBuilder({"X": X, "x": x, "y": y})
        w = b.vector_normal_prior("w", 3, 0.0, 2.0)
        slope = b.normal_prior("b", 0.0, 1.0)
        b.normal_likelihood("y", w @ "X" + slope * "x", 1.0, "y")
        return vorpex.sample(b.build(), chains=1, draws=20, warmup=20, seed=2,
                             show_progress=False).get_samples_2d()

    want = fit(indicators.astype(float), dose.astype(float))
    for X in (indicators, np.asfortranarray(indicators), indicators.astype(np.int64)):
        got = fit(X, dose)
        for key in want:
            np.testing.assert_array_equal(got[key], want[key])


# ---- predictive draws: int64 for the count and 0/1 families ----

@pytest.mark.parametrize(
    "family, y, dtype",
    [("student_t", [0.2, -1.0, 3.0, 0.5], np.float64),
     ("bernoulli_logit", [0, 1, 1, 0], np.int64),
     ("poisson_log", [0, 3, 1, 2], np.int64),
     ("negative_binomial_log", [0, 3, 1, 2], np.int64)],
)
def test_predictive_draws_have_the_familys_dtype_in_every_entry_point(family, y, dtype):
    az = pytest.importorskip("arviz")
    b = vorpex.ModelBuilder({"y": np.array(y, dtype=float), "z": np.array([0.1, 0.4, -0.3, 0.0])})
    a = b.normal_prior("a", 0.0, 1.0)
    s = b.half_normal_prior("s", 1.0)
    if family == "student_t":
        b.student_t_likelihood("lik", a, 4.0, s, "y")
    elif family == "negative_binomial_log":
        b.negative_binomial_log_likelihood("lik", a, s, "y")
    else:
        getattr(b, family + "_likelihood")("lik", a, "y")
    b.normal_likelihood("other", a, s, "z")  # a normal likelihood beside it stays float64
    fit = vorpex.sample(b.build(), chains=2, draws=40, warmup=40, seed=6, show_progress=False)
    prior = vorpex.sample_prior_predictive(b.build(), n_samples=30, seed=2)
    post = fit.posterior_predictive(n_samples=25, seed=3)
    idata = fit.to_arviz(include_ppc=True, ppc_seed=3)
    for arrays, shape in ((post, (25, 4)), (prior, (30, 4))):
        assert arrays["lik"].dtype == dtype and arrays["lik"].shape == shape
        assert arrays["other"].dtype == np.float64 and arrays["other"].shape == shape
    assert idata.posterior_predictive["lik"].dtype == dtype
    np.testing.assert_array_equal(idata.posterior_predictive["lik"].values.reshape(80, 4),
                                  fit.posterior_predictive(seed=3)["lik"])
    if dtype == np.int64:
        for draws in post["lik"], prior["lik"]:
            assert draws.min() >= 0 and (family != "bernoulli_logit" or draws.max() <= 1)
        assert np.unique(post["lik"]).size > 1  # draws vary: not a constant array


def test_a_count_beyond_the_int64_range_is_refused_naming_the_likelihood():
    b = vorpex.ModelBuilder({"y": np.array([1.0, 2.0])})
    b.poisson_log_likelihood("lik", b.normal_prior("a", 60.0, 0.001), "y")  # rate near e^60
    with pytest.raises(ValueError, match=r"^Likelihood 'lik': the count drawn at mean \S+ "
                                         r"\(observation 0\) is \S+, beyond the 64-bit integer "
                                         r"range, at draw 0$"):
        vorpex.sample_prior_predictive(b.build(), n_samples=3, seed=1)
