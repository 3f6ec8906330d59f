# Type stubs of the vorpex package (checked against it by mypy.stubtest).
from typing import Any

from vorpex import distributed as distributed
from vorpex import math as math
from vorpex._core import (
    BatchResult as BatchResult,
    Expr as Expr,
    FitResult as FitResult,
    InternalError as InternalError,
    ModelBuilder as ModelBuilder,
    ModelSpec as ModelSpec,
    ParamRef as ParamRef,
    VectorParamRef as VectorParamRef,
    batch_sample as batch_sample,
    sample as sample,
    sample_prior_predictive as sample_prior_predictive,
)

__version__: str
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

def _unpickle(
    data: bytes, labels: dict[str, Any] | None = None
) -> ModelSpec | FitResult | BatchResult: ...
