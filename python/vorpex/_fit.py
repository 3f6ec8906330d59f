# FitResult methods written in Python: the ArviZ export (to_arviz), the summary as a pandas
# DataFrame and the notebook (HTML) form. The compiled class supplies the arrays; the labelling
# by dimension and the calls into ArviZ, xarray and pandas live here, imported only when used.
import html
import math
import re

__all__ = ["to_arviz", "summary_frame", "repr_html"]

_SUMMARY_COLUMNS = ["mean", "sd", "hdi_3%", "hdi_97%", "mcse_mean", "ess_bulk", "ess_tail",
                    "r_hat"]
_ENTRY = re.compile(r"^(.*)\[(0|[1-9][0-9]*)\]$")


def _import_arviz():
    try:
        import arviz
    except ImportError:
        raise ValueError("ArviZ is not installed. Install it with: pip install arviz") from None
    return arviz


def _major_version(module):
    match = re.match(r"\d+", str(getattr(module, "__version__", "")))
    return int(match.group()) if match else None


def _check_bool(value, name):
    if value is not True and value is not False and type(value).__name__ not in ("bool_", "bool"):
        raise TypeError(f"argument '{name}': '{type(value).__name__}' object is not an instance "
                        f"of 'bool'")
    return bool(value)


def _check_count(value, name):
    import operator

    try:
        v = operator.index(value)
    except TypeError as e:
        raise TypeError(f"argument '{name}': {e}") from None
    if v < 0:
        raise OverflowError("can't convert negative int to unsigned")
    return v


def _vector_layout(names, labels, coords, dims):
    """Group coordinate names into variables: {var: [coordinate names]} in first-seen order,
    plus each vector's dimension name and entries."""
    vectors = labels.get("vectors", {})
    products = labels.get("products", {})
    columns = labels.get("columns", {})
    groups = {}
    for name in names:
        m = _ENTRY.match(name)
        if m and m.group(1) in vectors:
            groups.setdefault(m.group(1), []).append(name)
        else:
            groups[name] = [name]
    var_dims = {}
    var_coords = {}
    for var, entries in groups.items():
        if var not in vectors:
            continue
        n = len(entries)
        dim = dims.get(var)
        if isinstance(dim, (list, tuple)):
            dim = dim[0] if dim else None
        if dim is None and var in products and products[var] in columns:
            dim, col_labels = columns[products[var]]
            if len(col_labels) == n:
                coords.setdefault(dim, list(col_labels))
        if dim is None:
            dim = f"{var}_dim_0"
        if dim in coords and len(coords[dim]) != n:
            raise ValueError(f"coords['{dim}'] has {len(coords[dim])} entries but '{var}' has {n}")
        var_dims[var] = [dim]
        var_coords.setdefault(dim, list(coords.get(dim, range(n))))
    return groups, var_dims, var_coords


def _stack(arrays, var, entries):
    import numpy as np

    if entries == [var]:
        return np.asarray(arrays[var])
    return np.stack([arrays[e] for e in entries], axis=-1)


def to_arviz(self, include_ppc=False, ppc_samples=None, ppc_seed=42, *,
             include_log_likelihood=False, coords=None, dims=None, prior=None):
    """Convert to an ArviZ InferenceData, labelled like the peers' exports.

    Every vector parameter is one variable over a named dimension: the ``dims=`` of its
    declaration (entries from the builder's ``coords=`` or this call's), the columns of the
    DataFrame it multiplies (``w @ "X"``), or ``<name>_dim_0``.

    Groups
    ------
    posterior
        Every parameter, (chain, draw[, dim]).
    sample_stats
        ``lp``, ``acceptance_rate``, ``step_size``, ``tree_depth`` (NUTS), ``n_steps``,
        ``diverging``, ``energy``, (chain, draw).
    observed_data, constant_data
        The observed values of each likelihood (under the likelihood's name) and the other data
        keys of the run.
    posterior_predictive
        With ``include_ppc=True``: replicated observations, (chain, draw, observation); with
        ``ppc_samples=n`` only every k-th draw of each chain, so that about n are used.
    log_likelihood
        With ``include_log_likelihood=True``: the log density of each observation at each draw,
        (chain, draw, observation), as ``az.loo``, ``az.waic`` and ``az.compare`` read it.
    prior, prior_predictive
        With ``prior=vorpex.sample_prior_predictive(spec, ...)``: its draws, (chain=1, draw, ...).

    Parameters
    ----------
    coords : dict, optional
        Entries of named dimensions, over the builder's (e.g. ``{"county": names}``).
    dims : dict, optional
        Dimension of vector parameters, over their declarations (e.g. ``{"a": "county"}``).

    Example
    -------
        idata = fit.to_arviz(include_ppc=True, include_log_likelihood=True)
        az.plot_trace(idata, var_names=["a", "sigma"])
        az.plot_forest(idata, var_names=["a"])
        az.plot_ppc(idata); az.loo(idata)
    """
    include = _check_bool(include_ppc, "include_ppc")
    include_ll = _check_bool(include_log_likelihood, "include_log_likelihood")
    if ppc_samples is not None:
        ppc_samples = _check_count(ppc_samples, "ppc_samples")
    if ppc_seed is not None:
        ppc_seed = _check_count(ppc_seed, "ppc_seed")
    if coords is not None and not isinstance(coords, dict):
        raise TypeError(f"argument 'coords': '{type(coords).__name__}' object is not an instance "
                        f"of 'dict'")
    if dims is not None and not isinstance(dims, dict):
        raise TypeError(f"argument 'dims': '{type(dims).__name__}' object is not an instance of "
                        f"'dict'")
    if prior is not None and not isinstance(prior, dict):
        raise TypeError(f"argument 'prior': expected the dict sample_prior_predictive() returns, "
                        f"got '{type(prior).__name__}'")
    arviz = _import_arviz()
    import numpy as np

    labels = self._labels()
    all_coords = dict(labels.get("coords", {}))
    all_coords.update({k: list(v) for k, v in (coords or {}).items()})
    all_dims = dict(labels.get("dims", {}))
    all_dims.update(dims or {})

    draws2d = self.get_samples_2d()
    groups_of, var_dims, var_coords = _vector_layout(list(draws2d), labels, all_coords, all_dims)
    posterior = {var: _stack(draws2d, var, entries) for var, entries in groups_of.items()}
    n_chains = next(iter(draws2d.values())).shape[0] if draws2d else 0
    n_draws = next(iter(draws2d.values())).shape[1] if draws2d else 0

    groups = {"posterior": posterior, "sample_stats": self._sample_stats()}
    observed = labels.get("observed", {})
    if include_ll and observed:
        groups["log_likelihood"] = self._log_likelihood()
    if include and observed:
        every = 1
        total = n_chains * n_draws
        if ppc_samples is not None and 0 < ppc_samples < total:
            every = math.ceil(total / ppc_samples)
        groups["posterior_predictive"] = self._predictive(every, ppc_seed)
    if observed:
        groups["observed_data"] = dict(observed)
    constant = labels.get("constant", {})
    if constant:
        groups["constant_data"] = {k: v for k, v in constant.items()}
    if prior is not None:
        prior_params = {k: v for k, v in prior.items() if k not in observed}
        prior_groups, _, _ = _vector_layout(list(prior_params), labels, all_coords, all_dims)
        groups["prior"] = {var: _stack(prior_params, var, entries)[np.newaxis]
                           for var, entries in prior_groups.items()}
        predictive = {k: np.asarray(v)[np.newaxis] for k, v in prior.items() if k in observed}
        if predictive:
            groups["prior_predictive"] = predictive

    # One dims table serves every group, so it names only vector parameters: observations keep
    # ArviZ's default dimension "<likelihood>_dim_0" in every group that holds them, which is
    # what plot_ppc and loo_pit pair up. A likelihood sharing a vector's name would take the
    # vector's dimension, so that is refused.
    for group in ("observed_data", "posterior_predictive", "log_likelihood", "prior_predictive"):
        for name in groups.get(group, {}):
            if name in var_dims:
                raise ValueError(f"likelihood '{name}' shares its name with a vector parameter; "
                                 f"rename one of them for the ArviZ export")
    kwargs = {"coords": dict(var_coords), "dims": var_dims}
    if (_major_version(arviz) or 0) >= 1:
        return arviz.from_dict(groups, **kwargs)
    return arviz.from_dict(**groups, **kwargs)


def summary_frame(self):
    """The summary table as a pandas DataFrame, one row per coordinate.

    Columns as ArviZ's ``az.summary``: mean, sd, hdi_3%, hdi_97% (the 94% highest-density
    interval), mcse_mean, ess_bulk, ess_tail and r_hat (rank-normalised split R-hat).
    """
    try:
        import pandas as pd  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        raise ValueError("pandas is not installed. Install it with: pip install pandas") from None
    rows = self.diagnostics()
    frame = pd.DataFrame(
        [[r["mean"], r["std"], r["hdi_3%"], r["hdi_97%"], r["mcse_mean"], r["ess_bulk"],
          r["ess_tail"], r["r_hat"]] for r in rows],
        index=[r["name"] for r in rows], columns=_SUMMARY_COLUMNS)
    return frame


def _cell(v, digits):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "NaN"
    return f"{v:.{digits}f}"


def repr_html(self):
    """The summary as an HTML table (what a notebook shows for a FitResult)."""
    rows = self.diagnostics()
    chains = len(self.step_sizes())
    draws = len(next(iter(self.get_samples().values()))) // chains if rows and chains else 0
    seed = self.seed
    parts = [f"<div><p><b>vorpex FitResult</b>: {chains} chains &times; {draws} draws"
             + (f", seed {seed}" if seed is not None else "") + "</p>"]
    parts.append("<table><thead><tr><th></th>" +
                 "".join(f"<th>{html.escape(c)}</th>" for c in _SUMMARY_COLUMNS) +
                 "</tr></thead><tbody>")
    digits = {"ess_bulk": 0, "ess_tail": 0, "r_hat": 3, "mcse_mean": 4}
    keys = {"sd": "std"}
    for r in rows:
        cells = "".join(f"<td>{_cell(r[keys.get(c, c)], digits.get(c, 3))}</td>"
                        for c in _SUMMARY_COLUMNS)
        parts.append(f"<tr><th>{html.escape(r['name'])}</th>{cells}</tr>")
    parts.append("</tbody></table>")
    for line in self.advice():
        parts.append(f"<p>&#9888; {html.escape(line)}</p>")
    parts.append("</div>")
    return "".join(parts)
