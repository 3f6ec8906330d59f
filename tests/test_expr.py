"""Operators that build expressions: the tree (as its text) or the error of every operand combination."""

import operator
import pickle

import numpy as np
import pytest

import vorpex

INDEX_KEY = ("VectorParamRef index must be a data key (str or b.data(key)) naming a column of "
             "group numbers, got 'int'")
BOOL = ("a bool is not a number in an expression; write 1.0 or 0.0 (a condition is a comparison "
        "such as x > 0)")
ARRAY = ("a '{}' cannot be an operand of an expression: bind the values as data "
         "(ModelBuilder(data={{'key': values}})) and use b.data('key')")
POW = ("the exponent of ** must be a number, got '{}'; for a parameter exponent write "
       "exp(b * log(a)) with vorpex.math")


@pytest.fixture(scope="module")
def h():
    b = vorpex.ModelBuilder()
    beta = b.normal_prior("beta", 0, 1)
    alpha = b.normal_prior("alpha", 0, 1)
    w = b.vector_normal_prior("w", 3)
    return {"beta": beta, "alpha": alpha, "w": w, "e": beta * "x", "b": b, "wg": w["g"],
            "wgx": w["g"] * "x", "x": b.data("x"), "X": b.data("X")}


class Key(str):
    pass


# (left, operator, right, outcome): outcome is the text of the resulting Expr, or
# (exception, message) with message None for the interpreter's own TypeError.
CASES = [
    # Products with a data key keep the fused forms (the text shows param * key either way).
    ("beta", "*", "'x'", "beta * x"),
    ("beta", "*", "Key('x')", "beta * x"),
    ("'x'", "*", "beta", "beta * x"),
    ("x", "*", "beta", "beta * x"),
    ("beta", "*", "x", "beta * x"),
    ("wg", "*", "'x'", "w[g] * x"),
    ("'x'", "*", "wg", "w[g] * x"),
    ("wg", "*", "x", "w[g] * x"),
    # General products, numbers on either side.
    ("beta", "*", "2.0", "beta * 2.0"),
    ("2", "*", "beta", "2.0 * beta"),
    ("np.float64(2.5)", "*", "beta", "2.5 * beta"),
    ("np.int32(3)", "+", "beta", "3.0 + beta"),
    ("beta", "+", "np.float32(0.5)", "beta + 0.5"),
    ("beta", "*", "alpha", "beta * alpha"),
    ("e", "*", "2", "beta * x * 2.0"),
    ("e", "*", "'x'", "beta * x * x"),
    ("wgx", "*", "'x'", "w[g] * x * x"),
    ("wg", "*", "2.0", "w[g] * 2.0"),
    ("w", "*", "'x'", "w * x"),
    ("x", "*", "x", "x * x"),
    # Sums, left operand first.
    ("alpha", "+", "beta", "alpha + beta"),
    ("alpha", "+", "e", "alpha + beta * x"),
    ("e", "+", "alpha", "beta * x + alpha"),
    ("e", "+", "e", "beta * x + beta * x"),
    ("beta", "+", "1", "beta + 1.0"),
    ("1.5", "+", "beta", "1.5 + beta"),
    ("'x'", "+", "beta", "x + beta"),
    ("e", "+", "'log_holders'", "beta * x + log_holders"),
    ("beta", "+", "w", "beta + w"),
    ("w", "+", "w", "w + w"),
    ("wg", "+", "alpha", "w[g] + alpha"),
    ("alpha", "+", "wgx", "alpha + w[g] * x"),
    # The integer 0 that sum() starts from adds nothing.
    ("0", "+", "e", "beta * x"),
    ("beta", "+", "0", "beta"),
    ("beta", "+", "0.0", "beta + 0.0"),
    # Differences, quotients, grouping.
    ("beta", "-", "alpha", "beta - alpha"),
    ("1", "-", "beta", "1.0 - beta"),
    ("beta", "-", "(alpha - beta)", "beta - (alpha - beta)"),
    ("beta", "/", "2", "beta / 2.0"),
    ("2", "/", "w", "2.0 / w"),
    ("beta", "/", "(alpha * beta)", "beta / (alpha * beta)"),
    ("(alpha + beta)", "*", "(alpha - 1)", "(alpha + beta) * (alpha - 1.0)"),
    ("beta", "-", "-1.0", "beta - -1.0"),
    # Powers by a number.
    ("beta", "**", "2", "beta ** 2.0"),
    ("(-beta)", "**", "0.5", "(-beta) ** 0.5"),
    ("e", "**", "-1", "(beta * x) ** -1.0"),
    ("beta", "**", "alpha", (TypeError, POW.format("vorpex.ParamRef"))),
    ("beta", "**", "'x'", (TypeError, POW.format("str"))),
    ("beta", "**", "True", (TypeError, BOOL)),
    ("2", "**", "beta", (TypeError, None)),
    # Comparisons; a number or key on the left is mirrored by the interpreter.
    ("beta", "<", "alpha", "beta < alpha"),
    ("beta", "<=", "'t'", "beta <= t"),
    ("1", "<", "beta", "beta > 1.0"),
    ("'t'", ">=", "w", "w <= t"),
    ("(beta + 1)", ">", "(alpha < beta)", "beta + 1.0 > (alpha < beta)"),
    # Matrix products and indexing: the handle on the left, a key or b.data(key) on the right.
    ("w", "@", "'X'", "w @ X"),
    ("w", "@", "X", "w @ X"),
    ("beta", "@", "'X'", "beta @ X"),
    ("'X'", "@", "w", (TypeError, None)),
    ("w", "@", "[1.0]", (TypeError, None)),
    ("e", "@", "'X'", (TypeError, None)),
    ("wg", "@", "'X'", (TypeError, None)),
    ("w", "[]", "'g'", "w[g]"),
    ("w", "[]", "Key('g')", "w[g]"),
    ("w", "[]", "b.data('g')", "w[g]"),
    ("w", "[]", "0", (TypeError, INDEX_KEY)),
    ("beta", "[]", "'g'", (TypeError, None)),
    # Operands that are not numbers, handles or keys.
    ("beta", "+", "True", (TypeError, BOOL)),
    ("np.bool_(True)", "*", "e", (TypeError, BOOL)),
    ("beta", "*", "np.array([1.0, 2.0])", (TypeError, ARRAY.format("numpy.ndarray"))),
    ("np.array([1.0, 2.0])", "+", "w", (TypeError, ARRAY.format("numpy.ndarray"))),
    ("np.float64(1.0)", "-", "e", "1.0 - beta * x"),
    ("beta", "*", "np.array(3)", "beta * 3.0"),
    ("beta", "*", "np.array(True)", (TypeError, BOOL)),
    ("beta", "*", "np.array([[1.0]])", (TypeError, ARRAY.format("numpy.ndarray"))),
    ("[1.0]", "-", "beta", (TypeError, ARRAY.format("list"))),
    ("beta", "/", "(1.0, 2.0)", (TypeError, ARRAY.format("tuple"))),
    ("None", "+", "beta", (TypeError, None)),
    ("beta", "*", "1j", (TypeError, None)),
    ("e", "<", "None", (TypeError, None)),
]

OPS = {"*": operator.mul, "@": operator.matmul, "+": operator.add, "-": operator.sub,
       "/": operator.truediv, "**": operator.pow, "<": operator.lt, "<=": operator.le,
       ">": operator.gt, ">=": operator.ge, "[]": operator.getitem}


def text(expr):
    assert type(expr) is vorpex.Expr
    r = repr(expr)
    assert r.startswith("<vorpex.Expr: ") and r.endswith(">")
    return r[len("<vorpex.Expr: "):-1]


@pytest.mark.parametrize("left,op,right,outcome", CASES, ids=lambda v: str(v) if isinstance(v, str) else "")
def test_operator_outcomes(h, left, op, right, outcome):
    env = dict(h, np=np, Key=Key)
    lhs, rhs = eval(left, env), eval(right, env)
    if isinstance(outcome, tuple):
        exc, message = outcome
        with pytest.raises(exc) as info:
            OPS[op](lhs, rhs)
        assert type(info.value) is exc
        if message is not None:
            assert str(info.value) == message
    else:
        assert text(OPS[op](lhs, rhs)) == outcome


@pytest.mark.parametrize("make,expected", [
    (lambda h: -h["beta"], "-beta"),
    (lambda h: -(h["alpha"] + h["beta"]), "-(alpha + beta)"),
    (lambda h: -h["w"], "-w"),
    (lambda h: abs(h["e"]), "abs(beta * x)"),
    (lambda h: abs(h["w"]) ** 2, "abs(w) ** 2.0"),
])
def test_unary_operators(h, make, expected):
    assert text(make(h)) == expected


def test_fused_spellings_build_the_same_tree():
    # The spellings of a parameter times a data column, and of a varying slope, pickle to the
    # same bytes as today's form, so the compiler sees the fused node either way.
    def spec_with(mean):
        b = vorpex.ModelBuilder()
        beta = b.normal_prior("beta", 0, 1)
        w = b.vector_normal_prior("w", 2)
        b.normal_likelihood("y", mean(b, beta, w), 1.0, "y")
        return pickle.dumps(b.build())

    products = [lambda b, p, w: p * "x", lambda b, p, w: "x" * p,
                lambda b, p, w: p * b.data("x"), lambda b, p, w: b.data("x") * p]
    slopes = [lambda b, p, w: w["g"] * "x", lambda b, p, w: "x" * w["g"],
              lambda b, p, w: w[b.data("g")] * b.data("x"), lambda b, p, w: b.data("x") * w["g"]]
    for group in (products, slopes):
        assert len({spec_with(m) for m in group}) == 1
    assert spec_with(products[0]) != spec_with(lambda b, p, w: p * 1.0 * "x")


def test_fused_forms_still_compile():
    # General expressions wait for the compiler; the linear forms written with the new
    # spellings must keep compiling as they always have.
    data = {"y": np.zeros(4), "x": np.arange(4.0), "g": np.array([0, 1, 0, 1]), "X": np.ones((4, 2))}
    b = vorpex.ModelBuilder(data)
    a = b.normal_prior("a", 0, 1)
    beta = b.normal_prior("beta", 0, 1)
    w = b.vector_normal_prior("w", 2)
    u = b.vector_normal_prior("u", 2)
    mean = sum([a, "x" * beta, w @ b.data("X"), b.data("x") * u[b.data("g")]])
    b.normal_likelihood("y", mean, 1.0, "y")
    draws = vorpex.sample_prior_predictive(b.build(), n_samples=3, seed=1)
    assert draws["y"].shape == (3, 4)


def test_sum_builtin_builds_the_chain(h):
    assert text(sum([h["e"], h["alpha"] * "z", h["w"]])) == "beta * x + alpha * z + w"


def test_expr_has_no_truth_value_and_keeps_identity(h):
    c = h["beta"] < 1.0
    with pytest.raises(TypeError, match="an Expr has no truth value"):
        bool(c)
    with pytest.raises(TypeError, match="an Expr has no truth value"):
        0 < h["beta"] < 1  # noqa: B015 (a chained comparison asks for a truth value)
    # == and != stay identity comparisons, and the handles stay hashable.
    e = h["e"]
    assert e == e and e != h["beta"] * "x" and not (h["beta"] == h["alpha"])
    assert len({e, h["beta"], h["w"], e}) == 3


def test_operators_return_new_objects_and_never_validate_keys(h):
    e1 = h["beta"] * "no_such_key"
    e2 = h["beta"] * "no_such_key"
    assert e1 is not e2
    chain = h["alpha"] + h["beta"] * "x" + h["alpha"] + e1 - "other_key"
    assert type(chain) is vorpex.Expr


def test_tree_order_is_left_to_right():
    # With bound data the first missing key in left-to-right order is reported, which shows
    # the order of the tree built by the operators.
    y = np.zeros(3)
    b = vorpex.ModelBuilder(data={"y": y})
    beta = b.normal_prior("beta", 0, 1)
    e1, e2 = beta * "k1", beta * "k2"
    cases = [(e1 + e2, "k1"), (e2 + e1, "k2"), (beta + e2 + e1, "k2"), (e1 + beta, "k1"),
             ("k3" + e1, "k3"), (e2 / "k1", "k2"), ("k4" - beta * "k1", "k4")]
    for mean, first in cases:
        with pytest.raises(ValueError) as info:
            b.normal_likelihood("obs", mean, 1.0, "y")
        assert str(info.value) == f"data key '{first}' not found in bound data. Available 1-D keys: [y]"


def test_depth_limit_is_a_value_error():
    b = vorpex.ModelBuilder()
    e = b.normal_prior("a", 0, 1) * 1.0
    with pytest.raises(ValueError, match="nested more than 10000 levels deep"):
        for _ in range(10001):
            e = -e
