# Functions of expressions (vorpex.math): each takes Exprs, ParamRefs, VectorParamRefs, numbers
# or data keys (a str is a bound data column) and returns an Expr; the tree is built by the
# extension. With numbers only, the result is the float the function gives there (so it can
# serve wherever a number does); an argument outside the function's domain is a ValueError.
"""Elementwise functions, sums and conditions of model expressions.

Each function takes Exprs, ParamRefs, VectorParamRefs, numbers and data keys (a str names a
bound data column) and returns an Expr, usable in any distribution parameter or
ModelBuilder.deterministic. Called on numbers only, a function returns the float it gives
there (``exp(1.0)`` is ``2.718...``), and an argument outside its domain (``log(-1.0)``) is a
ValueError.

    import vorpex.math as vm
    b.poisson_log_likelihood("y", b0 + b1 * "x" + vm.log("exposure"), "y")
    b.normal_likelihood("y", vm.where(b.data("t") < s, early, late), sigma, "y")
"""

from vorpex import _core

__all__ = [
    "exp",
    "log",
    "log1p",
    "expm1",
    "logistic",
    "logit",
    "softplus",
    "sqrt",
    "square",
    "abs",
    "tanh",
    "sum",
    "dot",
    "where",
]


def exp(x):
    """exp(x): e to the power x, elementwise."""
    return _core._unary("exp", x)


def log(x):
    """log(x): the natural logarithm, elementwise (x > 0)."""
    return _core._unary("log", x)


def log1p(x):
    """log1p(x): log(1 + x), accurate near 0 (x > -1)."""
    return _core._unary("log1p", x)


def expm1(x):
    """expm1(x): exp(x) - 1, accurate near 0."""
    return _core._unary("expm1", x)


def logistic(x):
    """logistic(x): 1 / (1 + exp(-x)), the inverse of logit."""
    return _core._unary("logistic", x)


def logit(x):
    """logit(x): log(x / (1 - x)) for 0 < x < 1."""
    return _core._unary("logit", x)


def softplus(x):
    """softplus(x): log(1 + exp(x)), computed without overflow."""
    return _core._unary("softplus", x)


def sqrt(x):
    """sqrt(x): the square root, elementwise (x >= 0)."""
    return _core._unary("sqrt", x)


def square(x):
    """square(x): x * x, elementwise."""
    return _core._unary("square", x)


def abs(x):
    """abs(x): the absolute value, elementwise (the builtin abs() of an expression is the same)."""
    return _core._unary("abs", x)


def tanh(x):
    """tanh(x): the hyperbolic tangent, elementwise."""
    return _core._unary("tanh", x)


def sum(a):
    """sum(a): the sum of a column's entries, a scalar (a scalar's sum is itself)."""
    return _core._sum(a)


def dot(a, b):
    """dot(a, b): sum(a * b), the inner product of two columns of one length (or a scalar
    and a column)."""
    return _core._dot(a, b)


def where(cond, a, b):
    """where(cond, a, b): a where the comparison cond holds, else b, elementwise.

    cond must be a comparison of expressions (t < s, b.data("t") >= 10.0); a changepoint is
    ``where(b.data("t") < s, early, late)``. Its derivative with respect to the compared
    values is zero.
    """
    return _core._where(cond, a, b)
