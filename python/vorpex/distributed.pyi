# Type stubs of vorpex.distributed (checked against it by mypy.stubtest).
from typing import Any, Sequence

import numpy as np
from numpy.typing import NDArray

from vorpex._core import BatchResult, ModelSpec

__all__ = ["batch_sample"]

def batch_sample(
    models: Sequence[
        tuple[ModelSpec, dict[str, NDArray[np.float64] | NDArray[np.integer[Any]] | NDArray[np.bool_]]]
    ],
    client: Any = None,
    draws: int = 500,
    warmup: int = 300,
    seed: int = 42,
    partition_size: int | None = None,
    target_accept: float = 0.8,
) -> list[BatchResult]: ...
