"""The module frame: registration, class flags, signatures, exceptions and the borrow rule."""

import importlib
import importlib.metadata
import inspect
import subprocess
import sys

import pytest

import vorpex

CLASSES = ["ModelBuilder", "ModelSpec", "ParamRef", "VectorParamRef", "Expr", "FitResult", "BatchResult"]
FUNCTIONS = ["sample", "batch_sample", "sample_prior_predictive"]


def test_import_is_cached_and_documented():
    assert importlib.import_module("vorpex") is vorpex
    assert "ModelBuilder" in vorpex.__doc__ and "sample" in vorpex.__doc__


def test_package_over_the_extension():
    assert vorpex._core.__name__ == "vorpex._core"
    for name in CLASSES + FUNCTIONS:
        assert getattr(vorpex, name) is getattr(vorpex._core, name)
    assert vorpex.__all__ == CLASSES + FUNCTIONS + ["InternalError"]
    try:
        expected = importlib.metadata.version("vorpex")
    except importlib.metadata.PackageNotFoundError:
        expected = "0+unknown"
    assert vorpex.__version__ == expected
    assert callable(vorpex.distributed.batch_sample)
    with pytest.raises(AttributeError, match="has no attribute 'nope'"):
        vorpex.nope


def test_import_is_light():
    # NumPy, ArviZ, Dask and the package metadata are loaded only by the calls that need them.
    code = ("import sys, vorpex, vorpex.distributed; print(sorted(m for m in sys.modules if "
            "m.split('.')[0] in ('numpy', 'arviz', 'dask', 'distributed') or "
            "m == 'importlib.metadata'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_members_are_registered_in_order():
    for name in CLASSES:
        assert name in dir(vorpex)
    order = [k for k in vorpex.__dict__ if k in CLASSES + FUNCTIONS]
    assert order == [k for k in CLASSES + FUNCTIONS if hasattr(vorpex, k)]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_and_report_the_module(name):
    cls = getattr(vorpex, name)
    assert cls.__module__ == "vorpex"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", [c for c in CLASSES if c != "ModelBuilder"])
def test_classes_without_constructor_cannot_be_called(name):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(vorpex, name)()


def instances():
    b = vorpex.ModelBuilder()
    p = b.normal_prior("a", 0.0, 1.0)
    w = b.vector_normal_prior("w", 2)
    return [b, b.build(), p, w, p * "x"]


@pytest.mark.parametrize("obj", instances(), ids=lambda o: type(o).__name__)
def test_instances_have_no_attribute_dict(obj):
    with pytest.raises(AttributeError):
        obj.x = 1
    assert not hasattr(obj, "__dict__")


def test_internal_error_derives_from_base_exception_only():
    assert issubclass(vorpex.InternalError, BaseException)
    assert not issubclass(vorpex.InternalError, Exception)
    assert vorpex.InternalError.__module__ == "vorpex"


def test_class_docstrings():
    assert vorpex.ModelBuilder.__text_signature__ == "(data=None, coords=None)"
    assert str(inspect.signature(vorpex.ModelBuilder)) == "(data=None, coords=None)"
    assert vorpex.BatchResult.__doc__ == "Result for a single model in a batch run."


def public_callables():
    for name in CLASSES + FUNCTIONS + ["InternalError"]:
        obj = getattr(vorpex, name)
        yield name, obj
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and (callable(member) or isinstance(member, property)):
                    yield f"{name}.{attr}", member


@pytest.mark.parametrize("name,obj", list(public_callables()), ids=lambda x: x if isinstance(x, str) else "")
def test_every_public_class_method_and_function_has_a_docstring(name, obj):
    doc = inspect.getdoc(obj) or ""
    assert len(doc) > 20, name


METHOD_SIGNATURES = {
    "normal_prior": "($self, name, mu, sigma, *, noncentered=False)",
    "half_normal_prior": "($self, name, sigma)",
    "student_t_prior": "($self, name, nu, mu=0.0, sigma=1.0)",
    "uniform_prior": "($self, name, lower=0.0, upper=1.0)",
    "bernoulli_prior": "($self, name, p=0.5)",
    "poisson_prior": "($self, name, lam)",
    "gamma_prior": "($self, name, alpha, beta)",
    "beta_prior": "($self, name, alpha, beta)",
    "flat_prior": "($self, name)",
    "half_flat_prior": "($self, name)",
    "half_cauchy_prior": "($self, name, sigma)",
    "half_student_t_prior": "($self, name, nu, sigma)",
    "cauchy_prior": "($self, name, mu, sigma)",
    "exponential_prior": "($self, name, rate)",
    "lognormal_prior": "($self, name, mu, sigma)",
    "inverse_gamma_prior": "($self, name, alpha, beta)",
    "laplace_prior": "($self, name, mu, scale)",
    "vector_normal_prior": "($self, name, n, mu=0.0, sigma=1.0, *, noncentered=False, dims=None)",
    "normal_likelihood": "($self, name, mu_expr, sigma, observed_key)",
    "binomial_logit_likelihood": "($self, name, eta_expr, trials_key, observed_key)",
    "gamma_log_likelihood": "($self, name, eta_expr, shape, observed_key)",
    "lognormal_likelihood": "($self, name, mu_expr, sigma, observed_key)",
    "beta_logit_likelihood": "($self, name, eta_expr, phi, observed_key)",
    "build": "($self)",
}


@pytest.mark.parametrize("name,text", METHOD_SIGNATURES.items())
def test_builder_method_signatures(name, text):
    method = getattr(vorpex.ModelBuilder, name)
    assert method.__text_signature__ == text
    params = text[len("($self") :].lstrip(", ").rstrip(")")
    # On the class `self` is positional-only, as for built-in types; bound, it disappears.
    assert str(inspect.signature(method)) == "(self, /" + (", " + params if params else "") + ")"
    assert str(inspect.signature(getattr(vorpex.ModelBuilder(), name))) == "(" + params + ")"


def test_method_order_follows_the_declaration_table():
    methods = [k for k in vorpex.ModelBuilder.__dict__ if k in METHOD_SIGNATURES]
    assert methods == list(METHOD_SIGNATURES)


def test_argument_shape_errors_name_the_method():
    b = vorpex.ModelBuilder()
    with pytest.raises(TypeError, match=r"^ModelBuilder\.normal_prior\(\)"):
        b.normal_prior("a", 1.0)
    with pytest.raises(TypeError, match=r"^ModelBuilder\.build\(\)"):
        b.build(extra=1)
    with pytest.raises(TypeError):
        vorpex.ModelBuilder(None, None, None)
    with pytest.raises(TypeError, match="doesn't apply"):
        vorpex.ModelBuilder.build(3)


def test_keyword_and_positional_forms_are_equivalent():
    b = vorpex.ModelBuilder(data=None)
    assert isinstance(b.student_t_prior(name="t", nu=3, sigma=2.0), vorpex.ParamRef)
    assert isinstance(b.vector_normal_prior("w", n=2, mu=1.0), vorpex.VectorParamRef)


class Reenter:
    """A number whose conversion calls back into a builder while the builder is in use."""

    def __init__(self, action):
        self.action = action

    def __float__(self):
        self.action()
        return 1.0


def test_borrow_conflicts_are_reported_and_released():
    b = vorpex.ModelBuilder()
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.student_t_prior("t", Reenter(b.build))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.gamma_prior("g", Reenter(lambda: b.bernoulli_prior("p")), 1.0)
    # The borrows were released: the builder is usable again.
    b.bernoulli_prior("p")
    assert isinstance(b.build(), vorpex.ModelSpec)


def spec():
    b = vorpex.ModelBuilder()
    b.normal_prior("a", 0.0, 1.0)
    return b.build()


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: vorpex.sample(spec(), tune=500), "sample() got an unexpected keyword argument 'tune'; did you mean 'warmup'?"),
        (lambda: vorpex.sample(spec(), progressbar=False), "sample() got an unexpected keyword argument 'progressbar'; did you mean 'show_progress'?"),
        (lambda: vorpex.sample(spec(), random_seed=1), "sample() got an unexpected keyword argument 'random_seed'; did you mean 'seed'?"),
        (lambda: vorpex.sample(spec(), max_treedepth=12), "sample() got an unexpected keyword argument 'max_treedepth'; did you mean 'max_tree_depth'?"),
        (lambda: vorpex.sample(spec(), target_accept_prob=0.9), "sample() got an unexpected keyword argument 'target_accept_prob'; did you mean 'target_accept'?"),
        (lambda: vorpex.sample(spec(), chain=2), "sample() got an unexpected keyword argument 'chain'; did you mean 'chains' or 'thin'?"),
        (lambda: vorpex.sample(spec(), num_samples=5), "sample() got an unexpected keyword argument 'num_samples'; did you mean 'draws'?"),
        (lambda: vorpex.sample(spec(), wibble=1), "sample() got an unexpected keyword argument 'wibble'"),
        (lambda: vorpex.sample(spec(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), "sample() takes at most 12 positional arguments (13 given)"),
        (lambda: vorpex.sample(spec(), draws=5, **{"draws": 5}) if False else vorpex.sample(spec(), 1, model_spec=spec()), "sample() got multiple values for argument 'model_spec'"),
        (lambda: vorpex.sample(), "sample() missing required argument 'model_spec'"),
        (lambda: vorpex.batch_sample([], tune=5), "batch_sample() got an unexpected keyword argument 'tune'; did you mean 'warmup'?"),
        (lambda: vorpex.sample_prior_predictive(spec(), samples=5), "sample_prior_predictive() got an unexpected keyword argument 'samples'; did you mean 'n_samples'?"),
        (lambda: vorpex.ModelBuilder().normal_prior("a", 0, 1, non_centered=True), "ModelBuilder.normal_prior() got an unexpected keyword argument 'non_centered'; did you mean 'noncentered'?"),
        (lambda: vorpex.ModelBuilder(date={}), "ModelBuilder() got an unexpected keyword argument 'date'; did you mean 'data'?"),
    ],
)
def test_call_shape_errors_are_one_line_and_name_the_closest_keyword(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_call_shape_errors_never_echo_the_arguments():
    import numpy as np

    big = {"y": np.arange(100000.0)}
    with pytest.raises(TypeError) as info:
        vorpex.sample(spec(), big, tune=10)
    assert "\n" not in str(info.value) and len(str(info.value)) < 120
