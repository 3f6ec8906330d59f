# Data conversion for every entry point that takes data: a dict of array-likes or a pandas
# DataFrame becomes a dict of C-contiguous float64 NumPy arrays, converted only where the
# conversion is exact; DataFrame column labels are kept to name coefficient dimensions.
import numbers

import numpy as np

__all__ = ["as_data"]

# The largest integer magnitude below which every integer is exactly a float64.
_EXACT_INT = 2**53

_EXPECTED = "a float64, integer or boolean NumPy array with 1 or 2 dimensions"


def _pandas():
    import sys

    # pandas is optional: only objects of an already imported pandas can be pandas objects.
    return sys.modules.get("pandas")


def _is_frame(obj):
    pd = _pandas()
    return pd is not None and isinstance(obj, pd.DataFrame)


def _is_series(obj):
    pd = _pandas()
    return pd is not None and isinstance(obj, pd.Series)


def _type_name(obj):
    t = type(obj)
    return t.__qualname__ if t.__module__ == "builtins" else f"{t.__module__}.{t.__qualname__}"


def _refuse_kind(key, arr, hint=""):
    kind = arr.dtype.kind
    if kind in "USO":
        what = "text" if kind in "US" else "Python objects"
        raise TypeError(
            f"data key '{key}': holds {what} (dtype {arr.dtype}); pass numbers instead: for a "
            f"group index, integer codes such as codes, names = pandas.factorize(values), then "
            f"coords={{'<dim>': names}}{hint}"
        )
    if kind == "c":
        raise TypeError(
            f"data key '{key}': holds complex values (dtype {arr.dtype}); pass the real part "
            f"(a.real) or the magnitude (abs(a)) as float64"
        )
    if kind in "mM":
        raise TypeError(
            f"data key '{key}': holds dates or durations (dtype {arr.dtype}); convert them to "
            f"numbers first (e.g. elapsed days as float)"
        )


def _to_float64(key, arr):
    """A float64 copy or view of a numeric array, or TypeError when it would not be exact."""
    kind = arr.dtype.kind
    _refuse_kind(key, arr)
    if kind == "b":
        return arr.astype(np.float64)
    if kind in "iu":
        out = arr.astype(np.float64)
        big = np.abs(out) > _EXACT_INT
        # Beyond 2**53 only some integers are floats; compare those few as Python integers.
        if big.any() and any(int(f) != int(i) for f, i in zip(out[big], arr[big])):
            raise TypeError(
                f"data key '{key}': integers beyond 2**53 in magnitude have no exact float64 "
                f"value; rescale them (or pass them as float64 if rounding is acceptable)"
            )
        return out
    if kind == "f":
        out = arr.astype(np.float64)
        if arr.dtype.itemsize > 8:
            # long double: exact only where the value round-trips.
            same = (out.astype(arr.dtype) == arr) | np.isnan(arr)
            if not same.all():
                raise TypeError(
                    f"data key '{key}': {arr.dtype} values that float64 cannot hold exactly; "
                    f"convert with a.astype(numpy.float64) if rounding is acceptable"
                )
        return out
    raise TypeError(f"data key '{key}': expected {_EXPECTED}, got a {arr.dtype} array")


def _series_values(key, s):
    dtype = s.dtype
    if getattr(dtype, "name", "") == "category":
        raise TypeError(
            f"data key '{key}': a categorical column; pass its integer codes "
            f"(series.cat.codes) and name the entries with coords={{'<dim>': "
            f"list(series.cat.categories)}}"
        )
    if not isinstance(dtype, np.dtype):
        # pandas extension dtypes (nullable Int64, Float64, boolean): missing values become NaN,
        # which compilation refuses where the model reads them.
        try:
            return s.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            return s.to_numpy()
    return s.to_numpy()


def _value(key, value, columns):
    if _is_frame(value):
        labels = list(value.columns)
        arrays = [_series_values(f"{key}' column '{c}", value[c]) for c in value.columns]
        for c, a in zip(labels, arrays):
            _refuse_kind(f"{key}' column '{c}", np.asarray(a))
        arr = np.column_stack([np.asarray(a) for a in arrays]) if arrays else np.empty(
            (len(value), 0))
        name = value.columns.name if isinstance(value.columns.name, str) else f"{key}_column"
        columns[key] = (name, labels)
    elif _is_series(value):
        arr = _series_values(key, value)
    elif isinstance(value, np.ndarray):
        arr = value
    elif isinstance(value, (list, tuple)):
        try:
            arr = np.asarray(value)
        except ValueError as e:  # ragged nesting
            raise TypeError(f"data key '{key}': a list that is not rectangular ({e})") from None
    else:
        raise TypeError(f"data key '{key}': expected {_EXPECTED} (or a list, pandas Series or "
                        f"DataFrame), got '{_type_name(value)}'")
    if arr.ndim not in (1, 2):
        raise TypeError(f"data key '{key}': expected {_EXPECTED}, got a {arr.ndim}-D "
                        f"{arr.dtype} array")
    if arr.dtype != np.float64 or not arr.dtype.isnative:
        arr = _to_float64(key, arr)
    if not (arr.flags.c_contiguous or arr.flags.f_contiguous):
        arr = np.ascontiguousarray(arr)
    return arr


def as_data(data, name="data"):
    """Return ``(arrays, columns)`` for a data argument, or None for None.

    ``arrays`` maps each key to a float64 array; ``columns`` maps the key of each matrix that came
    from a DataFrame to ``(dimension name, column labels)``. A DataFrame passed as the whole data
    gives one 1-D key per column.
    """
    if data is None:
        return None
    columns = {}
    if _is_frame(data):
        items = []
        for c in data.columns:
            if not isinstance(c, str):
                raise TypeError(f"argument '{name}': DataFrame column labels must be str to serve "
                                f"as data keys, got {c!r}; rename them (df.columns = "
                                f"df.columns.astype(str))")
            items.append((c, data[c]))
    elif isinstance(data, dict):
        items = list(data.items())
    else:
        raise TypeError(f"argument '{name}': expected a dict of arrays or a pandas DataFrame, "
                        f"got '{_type_name(data)}'")
    out = {}
    for key, value in items:
        if not isinstance(key, str):
            raise TypeError(f"data dict keys must be str, got '{_type_name(key)}'")
        if isinstance(value, numbers.Number) and not isinstance(value, np.ndarray):
            raise TypeError(f"data key '{key}': expected {_EXPECTED}, got '{_type_name(value)}'"
                            f"; wrap a single value as numpy.array([value])")
        out[key] = _value(key, value, columns)
    return out, columns
