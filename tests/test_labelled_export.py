"""The ArviZ export as the peers' galleries use it, run through the real ArviZ: vector parameters
over named dimensions (dims= and coords=, DataFrame columns), the observed, constant, predictive,
log-likelihood and prior groups laid out (chain, draw, ...), and ArviZ's own functions on them
(plot_trace, plot_forest, plot_ppc, loo_pit, summary with coords, loo/compare, NetCDF)."""

import numpy as np
import pytest

import vorpex

az = pytest.importorskip("arviz")
pd = pytest.importorskip("pandas")
matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COUNTIES = ["AITKIN", "ANOKA", "BECKER", "BELTRAMI", "BENTON", "BIGSTONE"]
CHAINS, DRAWS = 4, 250


def radon_frame():
    rng = np.random.default_rng(7)
    county = rng.integers(0, len(COUNTIES), size=120)
    floor = rng.integers(0, 2, size=120)
    effect = rng.normal(1.3, 0.4, size=len(COUNTIES))
    y = effect[county] - 0.6 * floor + rng.normal(0, 0.7, size=120)
    names = np.array(COUNTIES)[county]
    return pd.DataFrame({"county": names, "floor": floor, "log_radon": y})


def varying_intercepts(df):
    codes, names = pd.factorize(df["county"], sort=True)
    data = df[["floor", "log_radon"]].assign(county_idx=codes)  # integer columns are exact
    b = vorpex.ModelBuilder(data, coords={"county": list(names)})
    mu = b.normal_prior("mu_a", 0.0, 5.0)
    tau = b.half_normal_prior("sigma_a", 1.0)
    a = b.vector_normal_prior("a", len(names), mu, tau, noncentered=True, dims="county")
    beta = b.normal_prior("beta", 0.0, 2.0)
    sigma = b.half_normal_prior("sigma", 1.0)
    b.normal_likelihood("y", a["county_idx"] + beta * "floor", sigma, "log_radon")
    return b.build(), list(names)


def pooled(df):
    b = vorpex.ModelBuilder(df[["floor", "log_radon"]])
    a = b.normal_prior("a", 0.0, 5.0)
    beta = b.normal_prior("beta", 0.0, 2.0)
    sigma = b.half_normal_prior("sigma", 1.0)
    b.normal_likelihood("y", a + beta * "floor", sigma, "log_radon")
    return b.build()


@pytest.fixture(scope="module")
def radon():
    df = radon_frame()
    spec, names = varying_intercepts(df)
    fit = vorpex.sample(spec, chains=CHAINS, draws=DRAWS, warmup=300, seed=3, show_progress=False)
    idata = fit.to_arviz(include_ppc=True, include_log_likelihood=True,
                         prior=vorpex.sample_prior_predictive(spec, n_samples=100, seed=1))
    return df, spec, names, fit, idata


def test_vector_parameters_are_one_variable_over_a_named_dimension(radon):
    df, _, names, fit, idata = radon
    post = idata.posterior
    assert set(post.data_vars) == {"mu_a", "sigma_a", "a", "beta", "sigma"}
    assert post["a"].dims == ("chain", "draw", "county")
    assert list(post["county"].values) == names
    assert post["beta"].dims == ("chain", "draw")
    draws = fit.get_samples_2d()
    for k, name in enumerate(names):
        np.testing.assert_array_equal(post["a"].sel(county=name).values, draws[f"a[{k}]"])


def test_groups_are_laid_out_by_chain_and_draw(radon):
    df, _, _, fit, idata = radon
    n = len(df)
    assert idata.posterior_predictive["y"].shape == (CHAINS, DRAWS, n)
    assert idata.log_likelihood["y"].shape == (CHAINS, DRAWS, n)
    np.testing.assert_array_equal(idata.observed_data["y"].values, df["log_radon"].values)
    assert set(idata.constant_data.data_vars) == {"floor", "county_idx"}
    assert set(idata.sample_stats.data_vars) == {"lp", "acceptance_rate", "step_size", "tree_depth",
                                                 "n_steps", "diverging", "energy"}
    assert idata.prior["a"].dims == ("chain", "draw", "county")
    assert idata.prior["a"].shape == (1, 100, len(COUNTIES))
    assert idata.prior_predictive["y"].shape == (1, 100, n)


def test_arviz_plots_and_checks_run_on_the_export(radon, tmp_path):
    _, _, names, _, idata = radon
    axes = az.plot_trace(idata, var_names=["a", "sigma"])
    assert axes.shape == (2, 2)  # one row per variable, not one per entry
    plt.close("all")
    axes = az.plot_forest(idata, var_names=["a"], combined=True)
    labels = [t.get_text() for t in axes[0].get_yticklabels()]
    assert all(any(name in label for label in labels) for name in names)
    plt.close("all")
    az.plot_ppc(idata, num_pp_samples=20)
    plt.close("all")
    pit = az.loo_pit(idata, y="y")
    assert pit.shape == (len(idata.observed_data["y"]),)
    assert ((pit >= 0) & (pit <= 1)).all()
    summary = az.summary(idata, var_names=["a"], coords={"county": names[:2]})
    assert list(summary.index) == [f"a[{n}]" for n in names[:2]]
    path = tmp_path / "radon.nc"
    idata.to_netcdf(str(path))
    back = az.from_netcdf(str(path))
    np.testing.assert_array_equal(back.posterior["a"].values, idata.posterior["a"].values)
    assert list(back.posterior["county"].values) == names


def test_loo_and_compare_read_the_log_likelihood(radon):
    df, _, _, _, hierarchical = radon
    flat = vorpex.sample(pooled(df), chains=CHAINS, draws=DRAWS, seed=4, show_progress=False)
    models = {"hierarchical": hierarchical, "pooled": flat.to_arviz(include_log_likelihood=True)}
    loo = az.loo(hierarchical)
    assert np.isfinite(loo.elpd_loo)
    table = az.compare(models)
    assert set(table.index) == set(models)


def test_coords_and_dims_given_to_the_export():
    b = vorpex.ModelBuilder({"g": np.array([0, 1, 2, 1]), "y": np.array([0.1, 0.5, -0.2, 0.4])})
    w = b.vector_normal_prior("w", 3)
    b.normal_likelihood("y", w["g"], 1.0, "y")
    fit = vorpex.sample(b.build(), chains=2, draws=50, seed=1, show_progress=False)
    assert fit.to_arviz().posterior["w"].dims == ("chain", "draw", "w_dim_0")
    idata = fit.to_arviz(coords={"site": ["x", "y", "z"]}, dims={"w": "site"})
    assert list(idata.posterior["site"].values) == ["x", "y", "z"]
    with pytest.raises(ValueError, match="coords\\['site'\\] has 2 entries but 'w' has 3"):
        fit.to_arviz(coords={"site": ["x", "y"]}, dims={"w": "site"})


def test_matrix_from_a_dataframe_names_the_coefficients():
    rng = np.random.default_rng(2)
    X = pd.DataFrame(rng.normal(size=(40, 3)), columns=["age", "income", "educ"])
    y = X.values @ np.array([0.5, -1.0, 0.2]) + rng.normal(size=40) * 0.1
    b = vorpex.ModelBuilder({"X": X, "y": y})
    w = b.vector_normal_prior("w", 3)
    b.normal_likelihood("y", w @ "X", 0.1, "y")
    fit = vorpex.sample(b.build(), chains=2, draws=100, seed=2, show_progress=False)
    post = fit.to_arviz().posterior
    assert post["w"].dims == ("chain", "draw", "X_column")
    assert list(post["X_column"].values) == ["age", "income", "educ"]
    assert float(post["w"].sel(X_column="income").mean()) == pytest.approx(-1.0, abs=0.1)


@pytest.mark.parametrize("ncols", [1, 3])
def test_a_scalar_prior_widened_by_a_product_is_one_variable(ncols):
    # A flat or fixed-parameter scalar prior used with `@` has one coordinate per column, even
    # a single one: the export makes it one vector variable, not a variable named "b[0]".
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, ncols))
    b = vorpex.ModelBuilder({"X": X, "y": X.sum(axis=1) + rng.normal(size=30)})
    coef = b.flat_prior("b")
    b.normal_likelihood("y", coef @ "X", 1.0, "y")
    post = vorpex.sample(b.build(), chains=2, draws=50, seed=2, show_progress=False).to_arviz().posterior
    assert list(post.data_vars) == ["b"]
    assert post["b"].shape == (2, 50, ncols)


def test_dims_are_checked_at_declaration():
    b = vorpex.ModelBuilder(coords={"county": ["a", "b"]})
    with pytest.raises(ValueError, match="^'w' has n=3 entries but coords\\['county'\\] has 2$"):
        b.vector_normal_prior("w", 3, dims="county")
    with pytest.raises(TypeError, match="^argument 'dims': expected the dimension name as a str"):
        b.vector_normal_prior("w", 2, dims=3)
    with pytest.raises(TypeError, match="^argument 'coords': expected a dict"):
        vorpex.ModelBuilder(coords=["county"])
    # The failed declarations declared nothing: the name is still free.
    assert repr(b.vector_normal_prior("w", 2, dims="county"))


def test_labels_survive_pickling(radon):
    import pickle

    _, spec, names, fit, _ = radon
    back = pickle.loads(pickle.dumps(fit))
    assert back.seed == fit.seed
    assert list(back.to_arviz().posterior["county"].values) == names
    assert repr(pickle.loads(pickle.dumps(spec))) == repr(spec)
