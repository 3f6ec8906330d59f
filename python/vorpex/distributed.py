# Batches past one machine: vorpex.batch_sample run as Dask tasks over partitions of the models.
"""Run :func:`vorpex.batch_sample` on a Dask cluster.

Needs Dask's distributed scheduler (``pip install 'vorpex[dask]'``); this module imports it only
when :func:`batch_sample` is called.
"""

from __future__ import annotations

import math
import operator

from vorpex._core import ModelSpec
from vorpex._core import batch_sample as _local_batch_sample

__all__ = ["batch_sample"]

_SEED_MODULUS = 1 << 64  # the engine adds model offsets to the seed in unsigned 64-bit arithmetic
_TASKS_PER_WORKER = 2  # default partitioning: a little slack for workers that finish early


def batch_sample(models, client=None, draws=500, warmup=300, seed=42, partition_size=None,
                 target_accept=0.8):
    """Fit many independent models on a Dask cluster, one NUTS chain each.

    The models are cut into consecutive partitions of ``partition_size`` models (by default two
    partitions per worker); each partition runs as one Dask task calling
    :func:`vorpex.batch_sample` on a worker, which spreads its models over that worker's cores.
    Model k keeps seed ``seed + k`` whatever partition it lands in, so the results equal those
    of ``vorpex.batch_sample(models, draws, warmup, seed, target_accept=target_accept)`` on one
    machine, bit for bit, in input order.

    ``client`` is a ``distributed.Client``; ``None`` uses the current one. Arguments are checked
    here, before anything is sent, with the errors of :func:`vorpex.batch_sample`; a model that
    fails to compile raises its ``ValueError`` (that of the first failing model in input order)
    and the remaining tasks are cancelled.
    """
    distributed = _import_distributed()
    models = _check_models(models)
    # The scalar arguments are converted by the extension itself, so errors match batch_sample's.
    _local_batch_sample([], draws, warmup, seed, False, target_accept=target_accept)
    size = _check_partition_size(partition_size)
    client = _resolve_client(distributed, client)
    if not models:
        return []
    if size is None:
        workers = max(1, len(client.scheduler_info().get("workers", {})))
        size = max(1, math.ceil(len(models) / (_TASKS_PER_WORKER * workers)))

    futures = [
        client.submit(_run_partition, models[start:start + size], draws, warmup,
                      (seed + start) % _SEED_MODULUS, target_accept, pure=False)
        for start in range(0, len(models), size)
    ]
    results = []
    try:
        for future in futures:  # in input order, so the first failing model is the one raised
            results.extend(future.result())
    except BaseException:
        client.cancel(futures)
        raise
    return results


def _run_partition(models, draws, warmup, seed, target_accept):
    # Runs on a worker: one batch over the worker's cores, no progress line.
    return _local_batch_sample(models, draws, warmup, seed, False, target_accept=target_accept)


def _import_distributed():
    try:
        import distributed
    except ImportError as e:
        raise ImportError(
            "vorpex.distributed.batch_sample needs dask.distributed; install the 'dask' extra: "
            "pip install 'vorpex[dask]'") from e
    return distributed


def _resolve_client(distributed, client):
    if client is None:
        try:
            return distributed.get_client()
        except ValueError:
            raise ValueError("no Dask client: pass client= or create a distributed.Client "
                             "first") from None
    if not isinstance(client, distributed.Client):
        raise TypeError(f"argument 'client': '{type(client).__name__}' object is not an instance "
                        "of 'distributed.Client'")
    return client


def _check_partition_size(partition_size):
    if partition_size is None:
        return None
    if isinstance(partition_size, bool):
        raise TypeError("argument 'partition_size': expected an int or None, got 'bool'")
    try:
        size = operator.index(partition_size)
    except TypeError:
        raise TypeError(f"argument 'partition_size': expected an int or None, got "
                        f"'{type(partition_size).__name__}'") from None
    if size < 1:
        raise ValueError(f"partition_size must be at least 1, got {size}")
    return size


def _check_models(models):
    # The same checks and messages as batch_sample's conversion of `models`, made here so that a
    # bad entry is reported before any task is sent.
    def refuse(inner):
        raise TypeError(f"argument 'models': {inner}")

    def is_sequence(obj):
        return (not isinstance(obj, (str, bytes, bytearray, dict))
                and hasattr(type(obj), "__getitem__") and hasattr(type(obj), "__len__"))

    if not is_sequence(models):
        refuse(f"expected a sequence of (ModelSpec, dict) pairs, got '{type(models).__name__}'")
    out = []
    for k in range(len(models)):
        item = models[k]
        where = f"item {k}: "
        if not is_sequence(item):
            refuse(f"{where}expected a (ModelSpec, dict) pair, got '{type(item).__name__}'")
        if len(item) != 2:
            refuse(f"{where}expected a (ModelSpec, dict) pair, got a sequence of length "
                   f"{len(item)}")
        spec, data = item[0], item[1]
        if not isinstance(spec, ModelSpec):
            refuse(f"{where}'{type(spec).__name__}' object is not an instance of 'ModelSpec'")
        if not isinstance(data, dict):
            refuse(f"{where}'{type(data).__name__}' object is not an instance of 'dict'")
        out.append((spec, data))
    return out
