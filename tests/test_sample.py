"""sample(): argument conversion and its order, the checks before sampling, options reaching the
chains, reproducibility, the progress switch and the released interpreter lock."""

import inspect
import warnings

import numpy as np
import pytest

import vorpex

QUICK = dict(chains=1, draws=5, warmup=5, show_progress=False)


def regression(data=None):
    b = vorpex.ModelBuilder(data=data)
    beta = b.normal_prior("beta", 0.0, 1.0)
    b.normal_likelihood("obs", beta * "x", 1.0, "y")
    return b.build()


def prior_only():
    b = vorpex.ModelBuilder()
    b.normal_prior("mu", 0.0, 1.0)
    return b.build()


DATA = {"x": np.linspace(-1.0, 1.0, 8), "y": np.linspace(0.0, 1.0, 8)}


def test_signature():
    assert vorpex.sample.__text_signature__ == (
        '(model_spec, data=None, chains=4, draws=1000, warmup=500, seed=None, threads=0, '
        'step_size=0.0, sampler="nuts", max_tree_depth=10, num_leapfrog_steps=15, show_progress=True, '
        "*, target_accept=0.8, thin=1, init='random', metric='diag')"
    )
    assert isinstance(vorpex.sample(prior_only(), **QUICK), vorpex.FitResult)


# One wrong value per parameter, in parameter order, with the message it gives.
BAD_ARGUMENTS = [
    ("model_spec", 3, "'int' object is not an instance of 'ModelSpec'"),
    ("data", 3.0, "expected a dict of arrays or a pandas DataFrame, got 'float'"),
    ("chains", "4", "'str' object cannot be interpreted as an integer"),
    ("draws", 1.5, "'float' object cannot be interpreted as an integer"),
    ("warmup", None, "'NoneType' object cannot be interpreted as an integer"),
    ("seed", 42.0, "'float' object cannot be interpreted as an integer"),
    ("threads", "0", "'str' object cannot be interpreted as an integer"),
    ("step_size", "0.1", "must be real number, not str"),
    ("sampler", 1, "'int' object is not an instance of 'str'"),
    ("max_tree_depth", [10], "'list' object cannot be interpreted as an integer"),
    ("num_leapfrog_steps", 1.0, "'float' object cannot be interpreted as an integer"),
    ("show_progress", 1, "'int' object is not an instance of 'bool'"),
    ("target_accept", "0.9", "must be real number, not str"),
    ("thin", 2.0, "'float' object cannot be interpreted as an integer"),
]


def test_argument_errors_follow_parameter_order():
    # Every argument is wrong; fixing them one at a time must report the next one in order.
    good = dict(model_spec=prior_only(), data=None, chains=1, draws=5, warmup=5, seed=1, threads=0,
                step_size=0.0, sampler="nuts", max_tree_depth=10, num_leapfrog_steps=15,
                show_progress=False, target_accept=0.8, thin=1)
    kwargs = {name: bad for name, bad, _ in BAD_ARGUMENTS}
    for name, _, message in BAD_ARGUMENTS:
        with pytest.raises(TypeError) as info:
            vorpex.sample(**kwargs)
        assert str(info.value) == f"argument '{name}': {message}"
        kwargs[name] = good[name]
    assert isinstance(vorpex.sample(**kwargs), vorpex.FitResult)


@pytest.mark.parametrize("name", ["chains", "draws", "warmup", "seed", "threads", "max_tree_depth", "num_leapfrog_steps"])
def test_negative_counts_raise_overflow(name):
    with pytest.raises(OverflowError):
        vorpex.sample(prior_only(), **{**QUICK, name: -1})


class Index:
    def __index__(self):
        return 3


class Real:
    def __float__(self):
        return 0.25


def test_accepted_conversions():
    fit = vorpex.sample(prior_only(), {}, Index(), 4, 2, 2**64 - 1, 0, Real(), "hmc", True, 3, np.bool_(False))
    assert len(fit.divergences()) == 3
    assert len(fit.get_samples()["mu"]) == 12
    with pytest.raises(OverflowError):
        vorpex.sample(prior_only(), seed=2**64, **QUICK)


def test_argument_shape_errors():
    with pytest.raises(TypeError):
        vorpex.sample()
    with pytest.raises(TypeError):
        vorpex.sample(prior_only(), unknown=1)
    with pytest.raises(TypeError):
        vorpex.sample(prior_only(), None, 1, 5, 5, 1, 0, 0.0, "nuts", 10, 15, False, "extra")
    with pytest.raises(TypeError):
        vorpex.sample(prior_only(), None, chains=1, data=None)


def fit_values(fit):
    return {k: v.tolist() for k, v in fit.get_samples().items()}


def test_keyword_and_positional_forms_are_equal():
    spec = regression(DATA)
    a = vorpex.sample(spec, None, 2, 30, 20, 7, 0, 0.0, "nuts", 10, 15, False)
    b = vorpex.sample(spec, chains=2, draws=30, warmup=20, seed=7, show_progress=False)
    assert fit_values(a) == fit_values(b)
    assert a.step_sizes() == b.step_sizes()


def test_same_seed_same_draws_other_seed_other_draws():
    spec = regression(DATA)
    a, b, c = (vorpex.sample(spec, data=None, seed=s, chains=2, draws=20, warmup=20, show_progress=False) for s in (5, 5, 6))
    assert fit_values(a) == fit_values(b)
    assert fit_values(a) != fit_values(c)


@pytest.mark.parametrize(
    "spec,data,exc,message",
    [
        # A bad dict entry is reported before the model is looked at.
        (lambda: regression(), {"y": [1.0j, 2.0]}, TypeError,
         "data key 'y': holds complex values (dtype complex128); pass the real part (a.real) or the "
         "magnitude (abs(a)) as float64"),
        # A likelihood and no data anywhere: reported before compilation would miss "x".
        (lambda: regression(), None, ValueError,
         "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...)."),
        (lambda: regression(), {}, ValueError,
         "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...)."),
        (lambda: regression(), {"x": np.ones(3)}, ValueError, "Missing observed data key: y"),
    ],
)
def test_checks_before_sampling(spec, data, exc, message):
    with pytest.raises(exc) as info:
        vorpex.sample(spec(), data=data, sampler="bad", **QUICK)
    assert str(info.value) == message


def test_model_without_likelihoods_samples_its_priors_without_data():
    fit = vorpex.sample(prior_only(), chains=2, draws=500, warmup=200, seed=1, show_progress=False)
    mu = fit.get_samples()["mu"]
    assert mu.shape == (1000,)
    assert abs(mu.mean()) < 0.3 and 0.8 < mu.std() < 1.2


@pytest.mark.parametrize("name,ok", [("nuts", True), ("NUTS", True), ("hmc", True), ("HMC", True),
                                     ("Nuts", False), ("Hmc", False), ("nuts ", False), ("", False)])
def test_sampler_names(name, ok):
    if ok:
        assert isinstance(vorpex.sample(regression(DATA), sampler=name, **QUICK), vorpex.FitResult)
    else:
        with pytest.raises(ValueError) as info:
            vorpex.sample(regression(DATA), sampler=name, **QUICK)
        assert str(info.value) == f"Unknown sampler '{name}'. Use 'nuts' or 'hmc'."


@pytest.mark.parametrize("threads", [1025, 10**6, 2**64 - 1])
def test_thread_count_is_bounded(threads):
    with pytest.raises(ValueError) as info:
        vorpex.sample(regression(DATA), threads=threads, **QUICK)
    assert str(info.value) == f"threads must be at most 1024, got {threads}"


@pytest.mark.parametrize("entry", ["sample", "batch_sample"])
@pytest.mark.parametrize("target", [0.0, 1.0, -0.5, 1.5, float("nan"), float("inf")])
def test_target_accept_outside_the_open_unit_interval_is_refused(entry, target):
    with pytest.raises(ValueError, match=r"target_accept must be between 0 and 1 \(exclusive\)"):
        if entry == "sample":
            vorpex.sample(regression(DATA), target_accept=target, **QUICK)
        else:
            vorpex.batch_sample([(regression(DATA), {})], target_accept=target, show_progress=False)


def test_target_accept_reaches_the_step_size_adaptation():
    # A higher target acceptance makes the adapted steps smaller, in sample() and batch_sample().
    spec = regression(DATA)
    steps = {t: vorpex.sample(spec, chains=2, draws=50, warmup=300, seed=5, show_progress=False,
                              target_accept=t).step_sizes() for t in (0.6, 0.95)}
    assert max(steps[0.95]) < min(steps[0.6])
    accept = {t: vorpex.batch_sample([(spec, {})], draws=300, warmup=300, seed=5, show_progress=False,
                                     target_accept=t)[0].accept_rate for t in (0.6, 0.95)}
    assert accept[0.95] > accept[0.6]
    with pytest.raises(TypeError):
        vorpex.sample(spec, None, 1, 5, 5, 1, 0, 0.0, "nuts", 10, 15, False, 0.9)  # keyword-only


def test_infinite_step_size_is_refused():
    with pytest.raises(ValueError) as info:
        vorpex.sample(regression(), data=DATA, step_size=float("inf"), **QUICK)
    assert str(info.value) == "step_size must be finite, got inf"
    # NaN still asks for the step-size search, as 0 and negative values do.
    fit = vorpex.sample(regression(), data=DATA, step_size=float("nan"), **QUICK)
    assert all(np.isfinite(fit.step_sizes()))


@pytest.mark.parametrize(
    "data,sampler,message",
    [({"x": np.ones(3)}, "nuts", "Missing observed data key: y"),
     (DATA, "bad", "Unknown sampler 'bad'. Use 'nuts' or 'hmc'.")],
)
def test_model_and_sampler_errors_come_before_the_thread_bound(data, sampler, message):
    with pytest.raises(ValueError) as info:
        vorpex.sample(regression(), data=data, sampler=sampler, threads=10**6, **QUICK)
    assert str(info.value) == message


def test_bound_data_and_call_data_overlay():
    # The bound y is far from the call's y: which one was used shows in the posterior of beta.
    x = np.linspace(-1.0, 1.0, 40)
    spec = regression({"x": x, "y": 3.0 * x})
    opts = dict(chains=2, draws=200, warmup=200, show_progress=False)
    first = vorpex.sample(spec, **opts)
    bound = first.mean()["beta"]
    overlaid = vorpex.sample(spec, data={"y": -3.0 * x}, **opts).mean()["beta"]
    assert bound > 1.5 and overlaid < -1.5
    # The model spec's own data is unchanged by the overlay: the first run's recorded seed
    # repeats it exactly.
    assert vorpex.sample(spec, seed=first.seed, **opts).mean()["beta"] == bound


def test_options_reach_the_chosen_sampler_only():
    spec = regression(DATA)
    opts = dict(chains=2, draws=20, warmup=20, seed=3, show_progress=False)

    def draws(**kw):
        return fit_values(vorpex.sample(spec, **{**opts, **kw}))

    # NUTS reads max_tree_depth and ignores num_leapfrog_steps; static HMC the other way round.
    assert draws(num_leapfrog_steps=3) == draws(num_leapfrog_steps=30)
    assert draws(max_tree_depth=1) != draws(max_tree_depth=10)
    assert draws(sampler="hmc", max_tree_depth=1) == draws(sampler="hmc", max_tree_depth=10)
    assert draws(sampler="hmc", num_leapfrog_steps=3) != draws(sampler="hmc", num_leapfrog_steps=30)
    # Without warm-up the given step size is used throughout.
    fit = vorpex.sample(spec, chains=3, draws=5, warmup=0, step_size=0.125, show_progress=False)
    assert fit.step_sizes() == [0.125] * 3


def test_max_tree_depth_zero_never_moves():
    fit = vorpex.sample(prior_only(), chains=2, draws=10, warmup=0, step_size=0.5, max_tree_depth=0, show_progress=False,
                        init="zero")
    assert fit.get_samples()["mu"].tolist() == [0.0] * 20


def test_progress_line_only_when_asked(capfd):
    # A run this short may draw a convergence warning (stderr), which is not what this checks.
    warnings.simplefilter("ignore", UserWarning)
    vorpex.sample(prior_only(), chains=1, draws=20, warmup=20, show_progress=False)
    assert capfd.readouterr() == ("", "")
    vorpex.sample(prior_only(), chains=1, draws=20, warmup=20, show_progress=True)
    out, err = capfd.readouterr()
    assert out == "" and "40/40" in err


def big_regression():
    # Student-t: every gradient passes over the 2000 rows (a normal likelihood of a linear mean
    # sums its squares from sufficient statistics, in far less than a microsecond).
    rng = np.random.default_rng(1)
    x = rng.normal(size=2000)
    b = vorpex.ModelBuilder(data={"x": x, "y": 0.5 * x + rng.normal(size=2000)})
    beta = b.normal_prior("beta", 0.0, 1.0)
    b.student_t_likelihood("obs", beta * "x", 5.0, 1.0, "y")
    return b.build()


def test_interpreter_lock_is_released_while_sampling(ticks_inside):
    spec = big_regression()
    # About 0.5 s of leapfrog steps on one chain (static HMC, fixed step, no warm-up), well beyond
    # the ticker's millisecond even where the kernels run fastest.
    elapsed, inside = ticks_inside(lambda: vorpex.sample(
        spec, chains=1, draws=1500, warmup=0, step_size=0.001, sampler="hmc",
        num_leapfrog_steps=300, show_progress=False))
    assert elapsed > 0.05
    assert inside >= 10, (inside, elapsed)


def test_inspect_signature_defaults():
    sig = inspect.signature(vorpex.sample)
    params = list(sig.parameters.values())
    assert [p.name for p in params] == [
        "model_spec", "data", "chains", "draws", "warmup", "seed", "threads", "step_size", "sampler",
        "max_tree_depth", "num_leapfrog_steps", "show_progress", "target_accept", "thin", "init",
        "metric"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params[:-4])
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params[-4:])
    assert [p.default for p in params[-4:]] == [0.8, 1, "random", "diag"]
    assert sig.parameters["seed"].default is None
    assert sig.parameters["sampler"].default == "nuts"


def test_seed_none_draws_a_fresh_seed_and_records_it():
    opts = dict(chains=2, draws=20, warmup=20, show_progress=False)
    a, b = vorpex.sample(prior_only(), **opts), vorpex.sample(prior_only(), **opts)
    assert isinstance(a.seed, int) and a.seed != b.seed
    assert fit_values(a) != fit_values(b)
    again = vorpex.sample(prior_only(), seed=a.seed, **opts)
    assert fit_values(again) == fit_values(a)
    assert vorpex.sample(prior_only(), seed=7, **opts).seed == 7


def test_thin_keeps_every_kth_draw():
    opts = dict(chains=2, draws=21, warmup=20, seed=4, show_progress=False)
    full = vorpex.sample(prior_only(), **opts)
    thinned = vorpex.sample(prior_only(), thin=5, **opts)
    np.testing.assert_array_equal(thinned.get_samples_2d()["mu"], full.get_samples_2d()["mu"][:, ::5])
    assert thinned.to_arviz().sample_stats["lp"].shape == (2, 5)
    assert thinned.divergences() == full.divergences()
    with pytest.raises(ValueError, match="^thin must be at least 1, got 0$"):
        vorpex.sample(prior_only(), thin=0, **opts)


EIGHT_Y = np.array([28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0])
EIGHT_SD = np.array([15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0])


def centred_eight_schools(noncentered=False):
    b = vorpex.ModelBuilder({"y": EIGHT_Y / EIGHT_SD, "school": np.arange(8), "inv": 1.0 / EIGHT_SD})
    mu = b.normal_prior("mu", 0.0, 5.0)
    tau = b.half_normal_prior("tau", 5.0)
    theta = b.vector_normal_prior("theta", 8, mu, tau, noncentered=noncentered)
    b.normal_likelihood("y", theta["school"] * "inv", 1.0, "y")
    return b.build()


def warnings_of(spec, **kw):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit = vorpex.sample(spec, show_progress=False, **kw)
    messages = [str(w.message) for w in caught if w.category is UserWarning]
    return fit, messages


def test_warnings_name_the_trouble_and_the_remedy():
    fit, messages = warnings_of(centred_eight_schools(), chains=2, draws=300, warmup=30, seed=3,
                                target_accept=0.6)
    divergent = [m for m in messages if "divergent" in m]
    assert len(divergent) == 1  # one warning per kind
    assert "target_accept" in divergent[0] and "theta with noncentered=True" in divergent[0]
    assert fit.advice() == messages
    # The summary's footer says the same.
    for m in messages:
        assert "\u26a0  " + m in fit.summary()

    _, messages = warnings_of(prior_only(), chains=2, draws=30, warmup=30, seed=1)
    assert len(messages) == 1 and "ESS below 100 per chain" in messages[0] and "mu (" in messages[0]

    rng = np.random.default_rng(0)
    x = rng.normal(size=50)
    b = vorpex.ModelBuilder({"x": x, "x2": x + 1e-3 * rng.normal(size=50), "y": x})
    b1, b2 = b.normal_prior("b1", 0, 10), b.normal_prior("b2", 0, 10)
    b.normal_likelihood("y", b1 * "x" + b2 * "x2", 0.1, "y")
    _, messages = warnings_of(b.build(), chains=2, draws=200, warmup=200, seed=2, max_tree_depth=3)
    deep = [m for m in messages if "maximum tree depth (3)" in m]
    assert len(deep) == 1 and "max_tree_depth=5" in deep[0]


def test_no_warning_for_a_sound_run():
    _, messages = warnings_of(centred_eight_schools(noncentered=True), chains=4, draws=1000,
                              warmup=1000, seed=5, target_accept=0.95)
    assert messages == []


@pytest.mark.parametrize("lower,upper", [(-1e20, 1e20), (0.0, 1e308), (1e11, 1e11 + 1.0)])
def test_uniform_bounds_the_transform_cannot_resolve_are_refused(lower, upper):
    b = vorpex.ModelBuilder()
    b.uniform_prior("a", lower, upper)
    with pytest.raises(ValueError, match=r"^Prior 'a': the bounds must lie within \[-1e10, 1e10\]"):
        vorpex.sample(b.build(), **QUICK)


def test_uniform_bounds_at_the_limit_are_resolved():
    y = 3.0 + np.random.default_rng(0).normal(size=20)
    b = vorpex.ModelBuilder({"y": y})
    a = b.uniform_prior("a", -1e10, 1e10)
    b.normal_likelihood("y", a, 1.0, "y")
    # Started at the interval's centre. Random starts, uniform(-2, 2) on the logit scale, land up
    # to 7.6e9 from the data, where a chain's step size collapses and it freezes; such a chain is
    # run again from a new random start (it used to stay there, and only R-hat said so).
    fit = vorpex.sample(b.build(), chains=2, draws=500, seed=1, init="zero", show_progress=False)
    assert fit.mean()["a"] == pytest.approx(y.mean(), abs=0.05)
    assert fit.std()["a"] == pytest.approx(1 / np.sqrt(20), rel=0.15)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        restarted = vorpex.sample(b.build(), chains=4, draws=500, seed=1, show_progress=False)
    assert restarted.mean()["a"] == pytest.approx(y.mean(), abs=0.05)
    assert restarted.std()["a"] == pytest.approx(1 / np.sqrt(20), rel=0.15)


def bounded_spec():
    b = vorpex.ModelBuilder()
    b.normal_prior("mu", 0.0, 1.0)
    b.half_normal_prior("sigma", 1.0)
    b.vector_normal_prior("beta", 3, 0.0, 1.0)
    b.uniform_prior("p", 0.0, 1.0)
    return b.build()


@pytest.mark.parametrize("entry", ["sample", "batch_sample"])
@pytest.mark.parametrize("init, error, message", [
    ({"sigma": -1.0}, ValueError, r"init: the starting value -1\.0+ of 'sigma' is outside its support \(it must be positive\)"),
    ({"p": 1.0}, ValueError, r"'p' is outside its support \(it must be in \(0\.0+, 1\.0+\)\)"),
    ({"nu": 1.0, "tau": 2.0}, ValueError, r"init: unknown parameter\(s\) 'nu', 'tau'; the model's parameters are "),
    ({"beta": [1.0, 2.0]}, ValueError, r"init: 'beta' has 3 value\(s\), got 2"),
    ({"mu": float("nan")}, ValueError, r"the starting value of 'mu' is NaN"),
    ("middle", ValueError, r"init: unknown start 'middle'"),
    (3, TypeError, r"argument 'init': expected 'random', 'zero', a dict or a list of dicts"),
])
def test_init_errors_name_the_parameter(entry, init, error, message):
    with pytest.raises(error, match=message):
        if entry == "sample":
            vorpex.sample(bounded_spec(), init=init, **QUICK)
        else:
            vorpex.batch_sample([(bounded_spec(), {})] * 2, draws=5, warmup=5, show_progress=False, init=init)


def test_init_list_needs_one_dict_per_chain_and_metric_names_are_checked():
    with pytest.raises(ValueError, match=r"init: a list of 1 starting points for 2 chains"):
        vorpex.sample(bounded_spec(), init=[{"mu": 0.0}], chains=2, draws=5, warmup=5, show_progress=False)
    with pytest.raises(ValueError, match=r"Unknown metric 'full'\. Use 'diag', 'lowrank', 'dense' or 'diag_var'\."):
        vorpex.sample(bounded_spec(), metric="full", **QUICK)
    with pytest.raises(ValueError, match=r"metric='lowrank' applies to NUTS; static HMC adapts its own variance diagonal"):
        vorpex.sample(bounded_spec(), metric="lowrank", sampler="hmc", **QUICK)
    b = vorpex.ModelBuilder()
    b.normal_prior("mu", 0.0, 1.0)
    b.poisson_prior("k", 3.0)
    with pytest.raises(ValueError, match=r"metric='dense' does not support models with discrete parameters"):
        vorpex.sample(b.build(), metric="dense", **QUICK)


def test_starts_are_dispersed_given_or_zero():
    # Default: every chain starts at its own uniform(-2, 2) point (warmup=0, depth 0: the first
    # draw is the start); "zero" is the unconstrained origin; a dict fixes the named values on the
    # constrained scale, one for all chains or one per chain.
    run = dict(chains=4, draws=1, warmup=0, step_size=0.5, max_tree_depth=0, show_progress=False)
    starts = vorpex.sample(bounded_spec(), **run).get_samples()
    assert len(set(starts["mu"].tolist())) == 4
    assert np.all(np.abs(starts["mu"]) < 2.0)
    assert np.all((starts["sigma"] > np.exp(-2.0)) & (starts["sigma"] < np.exp(2.0)))
    zero = vorpex.sample(bounded_spec(), init="zero", **run).get_samples()
    assert zero["mu"].tolist() == [0.0] * 4 and zero["sigma"].tolist() == [1.0] * 4
    assert zero["p"].tolist() == [0.5] * 4
    given = vorpex.sample(bounded_spec(), init={"sigma": 2.5, "beta": [1.0, -1.0, 0.5]}, **run).get_samples()
    assert np.allclose(given["sigma"], 2.5) and np.allclose(given["beta[2]"], 0.5)
    assert len(set(given["mu"].tolist())) == 4  # not given: random
    per_chain = vorpex.sample(bounded_spec(), init=[{"mu": float(c)} for c in range(4)], **run).get_samples()
    assert np.allclose(per_chain["mu"], [0.0, 1.0, 2.0, 3.0])


def test_random_starts_retry_then_name_what_was_not_finite():
    # An observation so far out that the log density overflows at every start: after 100 random
    # attempts (one for a fully given start) the error says what was not finite.
    b = vorpex.ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 1.0)
    sigma = b.half_normal_prior("sigma", 1.0)
    b.normal_likelihood("y", mu, sigma, "y")
    spec = b.build()
    data = {"y": np.array([0.0, 1e200])}
    with pytest.raises(ValueError, match=r"init: the log density.* is not finite at any of 100 random starting points"):
        vorpex.sample(spec, data=data, **QUICK)
    with pytest.raises(ValueError, match=r"init: the log density.* is not finite at the starting point"):
        vorpex.sample(spec, data=data, init={"mu": 0.0, "sigma": 1.0}, **QUICK)
