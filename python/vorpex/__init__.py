# The vorpex package: the classes and functions of the compiled extension `vorpex._core`, in its
# registration order, the FitResult methods written in Python (ArviZ export, DataFrame summary,
# HTML form), the expression functions `vorpex.math`, plus `__version__` and the Dask batch path `vorpex.distributed`. Both are resolved
# on first use, and the Python methods import NumPy, pandas and ArviZ only when called, so
# `import vorpex` loads none of them.
from vorpex._core import (
    ModelBuilder,
    ModelSpec,
    ParamRef,
    VectorParamRef,
    Expr,
    FitResult,
    BatchResult,
    sample,
    batch_sample,
    sample_prior_predictive,
    InternalError,
)
from vorpex._core import _restore
from vorpex import _fit
from vorpex import math

__doc__ = """vorpex: fast, exact Bayesian inference (NUTS and HMC on a compiled model graph).

Declare a model with ModelBuilder, build() it into a ModelSpec, and sample() it:

    b = vorpex.ModelBuilder(df, coords={"county": names})
    a = b.vector_normal_prior("a", len(names), dims="county")
    sigma = b.half_normal_prior("sigma", 1.0)
    b.normal_likelihood("y", a["county_idx"], sigma, "log_radon")
    fit = vorpex.sample(b.build())
    fit.summary_frame(); idata = fit.to_arviz()

Expressions combine parameters, data keys (b.data("x") or a str operand) and numbers with
+ - * / ** and the functions of vorpex.math (exp, log, where, ...); any distribution parameter
takes one, and b.deterministic(name, expr) records one per draw.

See help(vorpex.ModelBuilder), help(vorpex.sample) and help(vorpex.FitResult).
"""

FitResult.to_arviz = _fit.to_arviz
FitResult.summary_frame = _fit.summary_frame
FitResult._repr_html_ = _fit.repr_html

__all__ = [
    "ModelBuilder",
    "ModelSpec",
    "ParamRef",
    "VectorParamRef",
    "Expr",
    "FitResult",
    "BatchResult",
    "sample",
    "batch_sample",
    "sample_prior_predictive",
    "InternalError",
]


def _unpickle(data, labels=None):
    # The reconstructor pickles record for ModelSpec, FitResult and BatchResult ("vorpex
    # _unpickle"); `data` is the versioned payload their __reduce__ wrote, `labels` the
    # Python-side labels beside it (absent from older pickles).
    return _restore(data, labels)


def __getattr__(name):
    if name == "__version__":
        from importlib import metadata

        try:
            version = metadata.version("vorpex")
        except metadata.PackageNotFoundError:  # imported from a build tree, not installed
            version = "0+unknown"
        globals()["__version__"] = version
        return version
    if name == "distributed":
        import importlib

        return importlib.import_module("vorpex.distributed")
    raise AttributeError(f"module 'vorpex' has no attribute {name!r}")
