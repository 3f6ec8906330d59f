"""Wall time of vorpex.distributed.batch_sample on a LocalCluster against batch_sample in one process.

The models are those of batch_cost.py (a normal mean with a half-normal scale, 20 observations
each; one NUTS chain of 300 warm-up iterations and 500 draws). The in-process call runs every
model on this process's worker pool; the Dask call cuts them into partitions (two per worker by
default) and runs each partition as one batch_sample task on a worker process, then brings the
results back to this process. Cluster start-up is timed apart.

Prints (median wall time over --repeat alternating runs of each path)
    local_batch models=<n> seconds=<t>
    distributed_batch models=<n> workers=<w> seconds=<t>
and, as comment lines, the cluster start-up time, the CPU seconds of each path (for Dask: this
process, the scheduler and the workers), which stay meaningful on a machine shared with other
work where wall times do not, and whether the two paths gave the same results (they must: model
k is seeded with seed + k on both).

Usage: PYTHONPATH=build/<dir> python3 benchmarks/distributed_cost.py [--models N] [--workers W]
       [--partition-size P] [--repeat R]
"""

import argparse
import resource
import statistics
import time

import numpy as np
from distributed import Client, LocalCluster

import vorpex
import vorpex.distributed

N_OBS = 20
WARMUP = 300
DRAWS = 500
SEED = 42


def make_models(n):
    b = vorpex.ModelBuilder()
    mu = b.normal_prior("mu", 0.0, 10.0)
    sigma = b.half_normal_prior("sigma", 5.0)
    b.normal_likelihood("y", mu, sigma, "y")
    spec = b.build()
    rng = np.random.default_rng(2024)
    means = rng.normal(0.0, 3.0, n)
    scales = rng.uniform(0.5, 2.0, n)
    return [(spec, {"y": rng.normal(m, s, N_OBS)}) for m, s in zip(means, scales)]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cluster_cpu_seconds(client):
    return (cpu_seconds() + client.run_on_scheduler(cpu_seconds)
            + sum(client.run(cpu_seconds).values()))


def same(a, b):
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if (x.accept_rate, x.divergences) != (y.accept_rate, y.divergences):
            return False
        sx, sy = x.get_samples(), y.get_samples()
        if list(sx) != list(sy) or not all(np.array_equal(sx[k], sy[k]) for k in sx):
            return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--models", type=int, default=20_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--partition-size", type=int, default=None)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    models = make_models(args.models)
    local_s, local_cpu, dist_s, dist_cpu = [], [], [], []
    t = time.perf_counter()
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        client.wait_for_workers(args.workers)
        startup_s = time.perf_counter() - t
        for _ in range(args.repeat):
            c, t = cpu_seconds(), time.perf_counter()
            local = vorpex.batch_sample(models, draws=DRAWS, warmup=WARMUP, seed=SEED,
                                        show_progress=False)
            local_s.append(time.perf_counter() - t)
            local_cpu.append(cpu_seconds() - c)
            c, t = cluster_cpu_seconds(client), time.perf_counter()
            remote = vorpex.distributed.batch_sample(models, client, draws=DRAWS, warmup=WARMUP,
                                                     seed=SEED, partition_size=args.partition_size)
            dist_s.append(time.perf_counter() - t)
            dist_cpu.append(cluster_cpu_seconds(client) - c)
            del remote
        remote = vorpex.distributed.batch_sample(models, client, draws=DRAWS, warmup=WARMUP,
                                                 seed=SEED, partition_size=args.partition_size)
    print(f"local_batch models={args.models} seconds={statistics.median(local_s):.3f}")
    print(f"distributed_batch models={args.models} workers={args.workers} "
          f"seconds={statistics.median(dist_s):.3f}")
    print(f"# cluster start-up {startup_s:.3f} s; wall times local "
          f"{' '.join(f'{x:.2f}' for x in local_s)}, distributed {' '.join(f'{x:.2f}' for x in dist_s)}")
    print(f"# CPU seconds: local {statistics.median(local_cpu):.2f}, distributed "
          f"{statistics.median(dist_cpu):.2f} (client, scheduler and workers)")
    print(f"# same results: {same(local, remote)}")


if __name__ == "__main__":
    main()
