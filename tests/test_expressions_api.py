"""Expressions in declarations: b.data, vorpex.math, expression-valued distribution parameters,
deterministic quantities, and how specs holding them print and pickle."""

import inspect
import math
import pickle

import numpy as np
import pytest

import vorpex
import vorpex.math as vm

DATA = {"y": np.array([1.0, 2.0, 4.0]), "x": np.array([0.5, 1.0, 1.5]), "t": np.arange(3.0),
        "g": np.array([0, 1, 0]), "X": np.ones((3, 2))}


def text(expr):
    assert type(expr) is vorpex.Expr
    return repr(expr)[len("<vorpex.Expr: "):-1]


@pytest.fixture
def b():
    return vorpex.ModelBuilder(DATA)


# ---- b.data ----

def test_data_gives_a_column_expression(b):
    assert text(b.data("x")) == "x"
    assert text(b.data("X")) == "X"
    # Without bound data any key is taken; it is checked where the data arrives.
    assert text(vorpex.ModelBuilder().data("anything")) == "anything"


@pytest.mark.parametrize("key,error,message", [
    ("z", ValueError, "data key 'z' not found in bound data. Available 1-D keys: [y, x, t, g], "
                      "2-D keys: [X]"),
    (3, TypeError, "argument 'key': 'int' object is not an instance of 'str'"),
])
def test_data_refuses_unknown_keys(b, key, error, message):
    with pytest.raises(error) as info:
        b.data(key)
    assert str(info.value) == message


# ---- vorpex.math ----

@pytest.mark.parametrize("fn", ["exp", "log", "log1p", "expm1", "logistic", "logit", "softplus",
                                "sqrt", "square", "abs", "tanh"])
def test_unary_functions_build_nodes(b, fn):
    a = b.normal_prior("a", 0, 1)
    w = b.vector_normal_prior("w", 2)
    f = getattr(vm, fn)
    assert text(f(a + 1.0)) == f"{fn}(a + 1.0)"
    assert text(f(w)) == f"{fn}(w)"
    assert text(f("x")) == f"{fn}(x)"
    assert text(f(b.data("x"))) == f"{fn}(x)"
    assert inspect.signature(f) == inspect.Signature(
        [inspect.Parameter("x", inspect.Parameter.POSITIONAL_OR_KEYWORD)])


@pytest.mark.parametrize("fn,x,expected", [
    ("exp", 1.0, math.e), ("log", 2, math.log(2.0)), ("log1p", 1e-12, 1e-12),
    ("expm1", 1e-12, 1e-12), ("logistic", 0.0, 0.5), ("logistic", -800.0, 0.0),
    ("logit", 0.25, math.log(1.0 / 3.0)), ("softplus", 800.0, 800.0),
    ("softplus", 0.0, math.log(2.0)), ("sqrt", np.float32(4.0), 2.0), ("square", -3, 9.0),
    ("abs", -2.5, 2.5), ("tanh", 0.5, math.tanh(0.5)),
])
def test_unary_functions_of_numbers_are_floats(fn, x, expected):
    out = getattr(vm, fn)(x)
    assert type(out) is float and out == pytest.approx(expected, rel=1e-12, abs=0.0)


@pytest.mark.parametrize("call,error,message", [
    (lambda: vm.log(-1.0), ValueError,
     "vorpex.math.log(-1.0) is undefined: the argument is outside the function's domain"),
    (lambda: vm.logit(2), ValueError,
     "vorpex.math.logit(2) is undefined: the argument is outside the function's domain"),
    (lambda: vm.sqrt(-4.0), ValueError,
     "vorpex.math.sqrt(-4.0) is undefined: the argument is outside the function's domain"),
    (lambda: vm.exp(None), TypeError,
     "vorpex.math.exp(): arguments must be Exprs, ParamRefs, VectorParamRefs, numbers or data keys "
     "(str), got 'NoneType'"),
    (lambda: vm.exp(True), TypeError,
     "a bool is not a number in an expression; write 1.0 or 0.0 (a condition is a comparison "
     "such as x > 0)"),
    (lambda: vm.tanh(np.zeros(3)), TypeError,
     "a 'numpy.ndarray' cannot be an operand of an expression: bind the values as data "
     "(ModelBuilder(data={'key': values})) and use b.data('key')"),
    (lambda: vm.dot("x", object()), TypeError,
     "vorpex.math.dot(): arguments must be Exprs, ParamRefs, VectorParamRefs, numbers or data keys "
     "(str), got 'object'"),
])
def test_math_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message


def test_sum_dot_where(b):
    a = b.normal_prior("a", 0, 1)
    s = b.normal_prior("s", 0, 1)
    w = b.vector_normal_prior("w", 2)
    assert text(vm.sum(w)) == "sum(w)"
    assert text(vm.sum("x")) == "sum(x)"
    assert text(vm.dot(w, "x")) == "sum(w * x)"
    # dot is a general product even where * would build the fused param * data node.
    assert text(vm.dot(a, b.data("x"))) == "sum(a * x)"
    assert text(vm.dot(2.0, w)) == "sum(2.0 * w)"
    assert vm.sum(3) == 3.0 and vm.dot(2, 3.5) == 7.0
    assert text(vm.where(b.data("t") < s, a, 2.0)) == "where(t < s, a, 2.0)"
    assert text(vm.where(w >= 0, w, -w)) == "where(w >= 0.0, w, -w)"


@pytest.mark.parametrize("cond,got", [
    ("a", "'vorpex.ParamRef'"),
    ("a + 1", "an Expr that is not a comparison (a + 1.0)"),
    ("vm.exp(a < 1)", "an Expr that is not a comparison (exp(a < 1.0))"),
    ("True", "'bool'"),
    ("'x'", "'str'"),
])
def test_where_needs_a_comparison(b, cond, got):
    a = b.normal_prior("a", 0, 1)
    with pytest.raises(TypeError) as info:
        vm.where(eval(cond, {"a": a, "vm": vm}), a, 0.0)
    assert str(info.value) == ("vorpex.math.where(): cond must be a comparison of expressions, "
                               "such as t < s, got " + got)


def test_math_is_reachable_from_the_package():
    assert vorpex.math is vm
    assert sorted(vm.__all__) == sorted(["exp", "log", "log1p", "expm1", "logistic", "logit",
                                         "softplus", "sqrt", "square", "abs", "tanh", "sum",
                                         "dot", "where"])


# ---- expressions as distribution parameters ----

def test_every_hyper_takes_an_expression():
    # build() compiles against the bound data: the beta likelihood observes fractions.
    b = vorpex.ModelBuilder(dict(DATA, p=np.array([0.2, 0.5, 0.7])))
    tau = b.half_normal_prior("tau", 1.0)
    e = 2.0 * tau
    b.normal_prior("n", e, e)
    b.half_normal_prior("hn", e)
    b.half_cauchy_prior("hc", e)
    b.half_student_t_prior("ht", e + 1.0, e)
    b.cauchy_prior("c", e, e)
    b.lognormal_prior("ln", e, e)
    b.laplace_prior("lp", e, e)
    b.vector_normal_prior("v", 3, tau * b.data("x"), vm.exp(tau))
    # An Expr that is one parameter is that parameter, like its ParamRef.
    b.normal_prior("same", 0 + tau, tau + 0)
    mu = tau * "x"
    b.normal_likelihood("l1", mu, b.data("x"), "y")
    b.student_t_likelihood("l2", mu, e, e, "y")
    b.negative_binomial_log_likelihood("l3", mu, e, "y")
    b.gamma_log_likelihood("l4", mu, e, "y")
    b.lognormal_likelihood("l5", mu, e, "y")
    b.beta_logit_likelihood("l6", mu, e, "p")
    params, liks = repr(b.build()).split("  likelihoods:\n")
    assert params.splitlines()[2:] == [
        "    tau ~ half-normal prior (sigma=1.0)",
        "    n ~ normal prior (mu=2.0 * tau, sigma=2.0 * tau)",
        "    hn ~ half-normal prior (sigma=2.0 * tau)",
        "    hc ~ half-Cauchy prior (sigma=2.0 * tau)",
        "    ht ~ half-Student-t prior (nu=2.0 * tau + 1.0, sigma=2.0 * tau)",
        "    c ~ Cauchy prior (mu=2.0 * tau, sigma=2.0 * tau)",
        "    ln ~ lognormal prior (mu=2.0 * tau, sigma=2.0 * tau)",
        "    lp ~ Laplace prior (mu=2.0 * tau, scale=2.0 * tau)",
        "    v[3] ~ normal prior (mu=tau * x, sigma=exp(tau))",
        "    same ~ normal prior (mu=tau, sigma=tau)",
    ]
    assert liks.splitlines()[:6] == [
        "    l1 ~ normal likelihood (mu=tau * x, sigma=x), observed 'y'",
        "    l2 ~ Student-t likelihood (mu=tau * x, nu=2.0 * tau, sigma=2.0 * tau), observed 'y'",
        "    l3 ~ negative-binomial-log likelihood (eta=tau * x, phi=2.0 * tau), observed 'y'",
        "    l4 ~ gamma-log likelihood (eta=tau * x, shape=2.0 * tau), observed 'y'",
        "    l5 ~ lognormal likelihood (mu=tau * x, sigma=2.0 * tau), observed 'y'",
        "    l6 ~ beta-logit likelihood (eta=tau * x, phi=2.0 * tau), observed 'p'",
    ]


def test_a_single_parameter_expression_is_that_parameter():
    # 0 + tau is the parameter itself, so the model is the one a ParamRef gives.
    def spec(sigma):
        b = vorpex.ModelBuilder()
        tau = b.half_normal_prior("tau", 1.0)
        b.normal_prior("m", 0.0, sigma(tau))
        return pickle.dumps(b.build())

    assert spec(lambda t: t) == spec(lambda t: 0 + t) == spec(lambda t: t + 0)
    assert spec(lambda t: t) != spec(lambda t: t + 0.0)


def test_means_take_vectors_and_numbers(b):
    w = b.vector_normal_prior("w", 3)
    b.normal_likelihood("a", w, 1.0, "y")
    b.normal_likelihood("c", 0.5, 1.0, "y")
    b.poisson_log_likelihood("d", np.int64(1), "y")
    assert [line.split(" ~ ")[1] for line in repr(b.build()).splitlines()[-4:-1]] == [
        "normal likelihood (mu=w, sigma=1.0), observed 'y'",
        "normal likelihood (mu=0.5, sigma=1.0), observed 'y'",
        "Poisson-log likelihood (eta=1.0), observed 'y'",
    ]


@pytest.mark.parametrize("declare", [
    lambda b, a: b.normal_prior("p", vm.sqrt("nope") * a, 1.0),
    lambda b, a: b.vector_normal_prior("v", 2, mu="nope" + a),
    lambda b, a: b.normal_likelihood("l", a, vm.exp("nope"), "y"),
    lambda b, a: b.student_t_likelihood("l", a, 3.0 + "nope" * a, 1.0, "y"),
    lambda b, a: b.deterministic("d", a * "nope"),
])
def test_expression_keys_are_checked_at_declaration(b, declare):
    a = b.normal_prior("a", 0.0, 1.0)
    before = repr(b.build())
    with pytest.raises(ValueError) as info:
        declare(b, a)
    assert str(info.value) == ("data key 'nope' not found in bound data. Available 1-D keys: "
                               "[y, x, t, g]")
    assert repr(b.build()) == before


# ---- deterministic quantities ----

def test_deterministic_records_expressions(b):
    a = b.normal_prior("a", 0.0, 1.0)
    w = b.vector_normal_prior("w", 2)
    assert b.deterministic("double", 2.0 * a) is None
    b.deterministic("alias", a)
    b.deterministic("vec", vm.exp(w))
    b.deterministic("const", 3)
    assert repr(b.build()).splitlines()[-6:] == [
        "  deterministics:",
        "    double = 2.0 * a",
        "    alias = a",
        "    vec = exp(w)",
        "    const = 3.0",
        "  bound data: 5 keys",
    ]


@pytest.mark.parametrize("step,error,message", [
    (lambda b, a: b.deterministic("a", a), ValueError,
     "Deterministic 'a' has the name of a parameter; choose another name"),
    (lambda b, a: b.deterministic("d", a), ValueError,
     "Deterministic 'd' is declared twice; the second needs another name"),
    (lambda b, a: b.deterministic("w[1]", a), ValueError,
     "Deterministic 'w[1]' is the name of an entry of vector parameter 'w' (2 entries); choose "
     "another name"),
    (lambda b, a: b.normal_prior("d", 0.0, 1.0), ValueError,
     "Parameter 'd' has the name of a deterministic quantity; choose another name"),
    (lambda b, a: b.vector_normal_prior("v", 3), ValueError,
     "Vector parameter 'v' (3 entries) would name an entry 'v[2]', which is already a "
     "deterministic quantity; choose another name"),
    (lambda b, a: b.deterministic(1, a), TypeError,
     "argument 'name': 'int' object is not an instance of 'str'"),
    (lambda b, a: b.deterministic("e", "x"), TypeError,
     "expr must be an Expr, a ParamRef, a VectorParamRef or a number, got 'str'; a data column "
     "is b.data('x')"),
    (lambda b, a: b.deterministic("e", None), TypeError,
     "expr must be an Expr, a ParamRef, a VectorParamRef or a number, got 'NoneType'"),
    (lambda b, a: b.deterministic("e", False), TypeError,
     "a bool is not a number in an expression; write 1.0 or 0.0 (a condition is a comparison "
     "such as x > 0)"),
])
def test_name_clashes_and_bad_deterministics(step, error, message):
    b = vorpex.ModelBuilder()
    a = b.normal_prior("a", 0.0, 1.0)
    b.vector_normal_prior("w", 2)
    b.deterministic("d", a)
    b.deterministic("v[2]", a)
    before = repr(b.build())
    with pytest.raises(error) as info:
        step(b, a)
    assert type(info.value) is error and str(info.value) == message
    assert repr(b.build()) == before


# ---- pickling ----

def every_node_spec():
    # w's mean is a column of its own length (u), unlike the observations' (x).
    b = vorpex.ModelBuilder(dict(DATA, u=np.array([0.1, 0.2])), coords={"grp": ["p", "q"]})
    a = b.normal_prior("a", 0.0, 1.0)
    s = b.half_normal_prior("s", vm.exp(a) + 1.0)
    w = b.vector_normal_prior("w", 2, mu=a * b.data("u"), sigma=s, dims="grp")
    v = b.vector_normal_prior("v", 2)
    cp = b.normal_prior("cp", 1.0, 0.5)
    mean = (a + a * "x" + w @ "X" + v["g"] + v["g"] * "x" + 2.0 - a / s + (-a) ** 2
            + vm.where(b.data("t") < cp, vm.logistic(a), abs(a)) + vm.sum(w) + vm.dot(w, w))
    b.normal_likelihood("y", mean, s * b.data("x"), "y")
    b.student_t_likelihood("y2", vm.log1p(s) - "x", s + 3.0, vm.softplus(a), "y")
    for fn in ["exp", "log", "log1p", "expm1", "logistic", "logit", "softplus", "sqrt", "square",
               "abs", "tanh"]:
        b.deterministic(f"d_{fn}", getattr(vm, fn)(s))
    b.deterministic("cmp", (a <= 0.0) * (a > -1.0) + (a >= cp))
    return b.build()


def test_specs_with_every_node_kind_pickle():
    spec = every_node_spec()
    payload = pickle.dumps(spec)
    back = pickle.loads(payload)
    assert repr(back) == repr(spec)
    assert pickle.dumps(back) == payload
    text_of = repr(spec)
    for piece in ["s ~ half-normal prior (sigma=exp(a) + 1.0)",
                  "w[2] ~ normal prior (mu=a * u, sigma=s), dims=grp",
                  "mu=a + a * x + w @ X + v[g] + v[g] * x + 2.0 - a / s + (-a) ** 2.0 + "
                  "where(t < cp, logistic(a), abs(a)) + sum(w) + sum(w * w), sigma=s * x",
                  "y2 ~ Student-t likelihood (mu=log1p(s) - x, nu=s + 3.0, sigma=softplus(a))",
                  "d_logit = logit(s)",
                  "cmp = (a <= 0.0) * (a > -1.0) + (a >= cp)"]:
        assert piece in text_of
