# Checks of the labels a model carries for the ArviZ export: coords= (the entries of each named
# dimension) and dims= (the dimension of a vector parameter).

__all__ = ["check_coords", "vector_dim"]


def check_coords(coords):
    """coords as a dict of dimension name -> list of entries; TypeError/ValueError otherwise."""
    if not isinstance(coords, dict):
        raise TypeError(f"argument 'coords': expected a dict of dimension name -> entries, got "
                        f"'{type(coords).__name__}'")
    out = {}
    for dim, values in coords.items():
        if not isinstance(dim, str):
            raise TypeError(f"argument 'coords': dimension names must be str, got {dim!r}")
        if isinstance(values, (str, bytes)) or not hasattr(values, "__len__"):
            raise TypeError(f"argument 'coords': the entries of '{dim}' must be a sequence "
                            f"(a list, array or pandas Index), got '{type(values).__name__}'")
        entries = list(values)
        if len(set(map(repr, entries))) != len(entries):
            raise ValueError(f"argument 'coords': the entries of '{dim}' repeat a value; each "
                             f"entry must be unique")
        out[dim] = entries
    return out


def vector_dim(dims, name, n, coords):
    """The dimension name a vector declaration's dims= gives, checked against coords."""
    if isinstance(dims, (tuple, list)) and len(dims) == 1:
        dims = dims[0]
    if not isinstance(dims, str):
        raise TypeError(f"argument 'dims': expected the dimension name as a str (e.g. "
                        f"dims=\"county\"), got {dims!r}")
    if dims in coords and len(coords[dims]) != n:
        raise ValueError(f"'{name}' has n={n} entries but coords['{dims}'] has "
                         f"{len(coords[dims])}")
    return dims
