"""Data binding: reading dicts of NumPy arrays, key checks at declaration, and the checks of
compilation on the data a model uses (non-finite values, lengths)."""

import numpy as np
import pytest

import vorpex

needs_sample = pytest.mark.skipif(not hasattr(vorpex, "sample"), reason="sample() is not built yet")

X32 = np.arange(6.0).reshape(3, 2)


class SubDict(dict):
    pass


class Key(str):
    pass


@pytest.mark.parametrize(
    "data",
    [
        {},
        {"x": np.array([1.0, 2.0])},
        {"X": np.ones((3, 2))},
        {"X": np.asfortranarray(X32)},
        {"X": X32.T},
        {"x": np.arange(10.0)[::2].copy()},
        {"x": np.empty(0), "X": np.empty((0, 3))},
        {"x": np.array([1.0, 2.0], dtype="=f8")},
        SubDict(x=np.ones(2)),
        {Key("x"): np.ones(2)},
        {"x": np.ones(4)[:2]},
        {"x": np.ones(2, dtype=np.float32), "X": np.ones((4, 4))[::2, ::2], "b": np.array([True, False])},
    ],
    ids=lambda d: ",".join(f"{k}:{np.shape(v)}" for k, v in d.items()) or "empty",
)
def test_accepted_data(data):
    assert isinstance(vorpex.ModelBuilder(data=data), vorpex.ModelBuilder)


EXPECTED = "expected a float64, integer or boolean NumPy array with 1 or 2 dimensions"


@pytest.mark.parametrize(
    "data,message",
    [
        ({"x": np.ones(2, dtype=np.complex128)}, "data key 'x': holds complex values (dtype complex128); pass the real part (a.real) or the magnitude (abs(a)) as float64"),
        ({"x": np.array(["a", "b"])}, "data key 'x': holds text (dtype <U1); pass numbers instead: for a group index, integer codes such as codes, names = pandas.factorize(values), then coords={'<dim>': names}"),
        ({"x": np.array([1, "b"], dtype=object)}, "data key 'x': holds Python objects (dtype object); pass numbers instead: for a group index, integer codes such as codes, names = pandas.factorize(values), then coords={'<dim>': names}"),
        ({"x": ["a", "b"]}, "data key 'x': holds text (dtype <U1); pass numbers instead: for a group index, integer codes such as codes, names = pandas.factorize(values), then coords={'<dim>': names}"),
        ({"x": np.array([2**60 + 1, 1])}, "data key 'x': integers beyond 2**53 in magnitude have no exact float64 value; rescale them (or pass them as float64 if rounding is acceptable)"),
        ({"x": np.float64(1.0)}, f"data key 'x': {EXPECTED}, got 'numpy.float64'; wrap a single value as numpy.array([value])"),
        ({"x": 3}, f"data key 'x': {EXPECTED}, got 'int'; wrap a single value as numpy.array([value])"),
        ({"x": np.array(1.0)}, f"data key 'x': {EXPECTED}, got a 0-D float64 array"),
        ({"x": np.ones((2, 2, 2))}, f"data key 'x': {EXPECTED}, got a 3-D float64 array"),
        ({1: np.ones(3)}, "data dict keys must be str, got 'int'"),
        ({"ok": np.ones(2), "x": None}, f"data key 'x': {EXPECTED} (or a list, pandas Series or DataFrame), got 'NoneType'"),
        ({"x": [[1.0], [1.0, 2.0]]}, None),
    ],
)
def test_refused_data(data, message):
    with pytest.raises(TypeError) as info:
        vorpex.ModelBuilder(data=data)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("data,name", [([1, 2], "list"), ((), "tuple"), ("x", "str"), (np.ones(2), "numpy.ndarray")])
def test_data_must_be_a_dict_or_a_data_frame(data, name):
    with pytest.raises(TypeError) as info:
        vorpex.ModelBuilder(data=data)
    assert str(info.value) == f"argument 'data': expected a dict of arrays or a pandas DataFrame, got '{name}'"


def mean_of(data, key="x", **kw):
    """The posterior mean of m in y ~ N(m * x, 1) on the given data (a flat test of what was read)."""
    b = vorpex.ModelBuilder(data)
    m = b.normal_prior("m", 0.0, 10.0)
    b.normal_likelihood("y", m * key, 1.0, "y")
    fit = vorpex.sample(b.build(), chains=1, draws=50, warmup=50, seed=1, show_progress=False, **kw)
    return fit.mean()["m"]


Y = np.array([1.0, 2.0, 2.5, 4.5])
X = np.array([1, 2, 3, 4])


@needs_sample
@pytest.mark.parametrize(
    "x",
    [X.astype(np.float32), X.astype(np.float16), X.astype(">f8"), X.astype(">i8"), X.astype(np.uint8),
     list(X), tuple(X.tolist()), np.repeat(X, 2)[::2], np.array([X, X]).T[:, 0]],
    ids=["float32", "float16", ">f8", ">i8", "uint8", "list", "tuple", "strided", "column-view"],
)
def test_exact_conversions_read_the_same_values(x):
    assert mean_of({"x": x, "y": Y}) == mean_of({"x": X.astype(float), "y": Y})


@needs_sample
def test_pandas_frames_and_series():
    pd = pytest.importorskip("pandas")
    reference = mean_of({"x": X.astype(float), "y": Y})
    frame = pd.DataFrame({"x": X, "y": Y})
    assert mean_of(frame) == reference
    assert mean_of({"x": frame["x"], "y": frame["y"]}) == reference
    assert mean_of({"x": pd.Series(X, index=[9, 3, 5, 1]), "y": Y}) == reference  # values, not labels
    b = vorpex.ModelBuilder()
    m = b.normal_prior("m", 0.0, 10.0)
    b.normal_likelihood("y", m * "x", 1.0, "y")
    fit = vorpex.sample(b.build(), data=frame, chains=1, draws=50, warmup=50, seed=1, show_progress=False)
    assert fit.mean()["m"] == reference
    with pytest.raises(TypeError, match=r"^data key 'c': a categorical column; pass its integer codes"):
        vorpex.ModelBuilder({"c": pd.Series(["a", "b"], dtype="category")})
    with pytest.raises(TypeError, match=r"^argument 'data': DataFrame column labels must be str"):
        vorpex.ModelBuilder(pd.DataFrame({0: X}))
    # A nullable column's missing value is NaN, refused where the model reads it.
    with pytest.raises(ValueError, match=r"^Data key 'x' holds a non-finite value \(nan\) at index 1"):
        mean_of({"x": pd.Series([1, None, 3, 4], dtype="Int64"), "y": Y})


def declare(data, mean_of, observed="y"):
    b = vorpex.ModelBuilder(data=data)
    beta = b.normal_prior("beta", 0, 1)
    w = b.vector_normal_prior("w", 2)
    b.normal_likelihood("obs", mean_of(beta, w), 1.0, observed)
    return b


@pytest.mark.parametrize(
    "mean_of,observed,message",
    [
        (lambda beta, w: beta * "x", "z", "observed key 'z' not found in bound data. Available 1-D keys: [y, x, u]"),
        (lambda beta, w: beta * "q", "y", "data key 'q' not found in bound data. Available 1-D keys: [y, x, u]"),
        (lambda beta, w: w @ "M", "y", "matrix key 'M' not found in bound data. Available 2-D keys: [X]"),
        (lambda beta, w: beta * "X", "y", "data key 'X' not found in bound data. Available 1-D keys: [y, x, u]"),
        (lambda beta, w: beta + w @ "x", "y", "matrix key 'x' not found in bound data. Available 2-D keys: [X]"),
    ],
)
def test_declaration_checks_keys_against_bound_data(mean_of, observed, message):
    data = {"y": np.zeros(3), "x": np.ones(3), "X": np.ones((3, 2)), "u": np.ones(3)}
    with pytest.raises(ValueError) as info:
        declare(data, mean_of, observed)
    assert str(info.value) == message


def test_declaration_with_only_matrices_or_no_data():
    with pytest.raises(ValueError) as info:
        declare({"X": np.ones((3, 2))}, lambda beta, w: w @ "X")
    assert str(info.value) == "observed key 'y' not found in bound data. Available 1-D keys: []"
    declare(None, lambda beta, w: beta * "anything" + w @ "Anything", "nothing")
    declare({}, lambda beta, w: beta * "anything", "nothing")


def fit(spec, data=None):
    return vorpex.sample(spec, data=data, chains=1, draws=5, warmup=5, show_progress=False)


def regression(data=None):
    b = vorpex.ModelBuilder(data=data)
    beta = b.normal_prior("beta", 0, 1)
    b.normal_likelihood("obs", beta * "x", 1.0, "y")
    return b.build()


@needs_sample
def test_fortran_matrices_are_read_by_logical_element():
    X = np.ones((4, 3))
    X[2, 1] = np.nan
    b = vorpex.ModelBuilder()
    w = b.vector_normal_prior("w", 3)
    b.normal_likelihood("obs", w @ "X", 1.0, "y")
    for layout in (X, np.asfortranarray(X)):
        with pytest.raises(ValueError) as info:
            fit(b.build(), {"X": layout, "y": np.zeros(4)})
        assert str(info.value) == ("Matrix key 'X' holds a non-finite value (nan) at index [2, 1]; drop "
                                   "or impute the rows with missing values first (e.g. df.dropna())")


@needs_sample
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("key", ["x", "y"])
def test_non_finite_data_used_by_the_model_is_refused(key, bad):
    data = {"x": np.ones(5), "y": np.zeros(5), "unused": np.full(2, np.nan)}
    data[key][3] = bad
    with pytest.raises(ValueError) as info:
        fit(regression(), data)
    text = {np.inf: "inf", -np.inf: "-inf"}.get(bad, "nan")
    assert str(info.value) == (f"Data key '{key}' holds a non-finite value ({text}) at index 3; drop or "
                               "impute the rows with missing values first (e.g. df.dropna())")


@needs_sample
def test_lengths_must_agree():
    with pytest.raises(ValueError) as info:
        fit(regression(), {"x": np.ones(5), "y": np.zeros(6)})
    assert str(info.value) == (
        "Data key 'x' has length 5 but likelihood 'obs' has 6 observations "
        "(the length of observed data key 'y')"
    )


@needs_sample
def test_bound_arrays_are_copies_and_call_data_overlays_them():
    x = np.ones(5)
    spec = regression({"x": x, "y": np.zeros(5)})
    x[0] = np.nan  # changing the caller's array after binding changes nothing
    fit(spec)
    with pytest.raises(ValueError, match="^Data key 'x' holds a non-finite value"):
        fit(spec, {"x": x})
    fit(spec, {"x": np.ones(5)})
