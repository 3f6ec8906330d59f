# The vorpex package: the classes and functions of the compiled extension `vorpex._core`, in its
# registration order, plus `__version__` and the Dask batch path `vorpex.distributed`. Both are
# resolved on first use, so `import vorpex` loads neither importlib.metadata nor Dask.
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

__doc__ = ""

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


def _unpickle(data):
    # The reconstructor pickles record for ModelSpec, FitResult and BatchResult ("vorpex
    # _unpickle"); `data` is the versioned payload their __reduce__ wrote.
    return _restore(data)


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
