"""Gradient rates of the three GLMs of the gradient benchmark: vorpex against the peers' own
compiled gradients, one core each.

    /work/venv-bench/bin/python benchmarks/peers/glm_gradient_rates.py --build build/dev

Models (data and densities from the peer-benchmark scripts hier_logistic.py, poisson_glmm.py and
logistic_wide.py, whose `data()` this script uses):
- hier_logistic: N 6000 rows in 60 groups of uneven size, 3 columns, non-centred intercepts,
  timed twice: rows in random order (as the peer benchmark has them; gradient_cost's
  glm_hier_logistic_shuffled) and rows sorted by group (hier_logistic_sorted; glm_hier_logistic);
- poisson_glmm: N 5000 rows in 100 groups, non-centred varying intercepts and slopes of one column;
- logistic_wide: N 20000, K 30 columns of pairwise correlation 0.5.

Per model it times, at one fixed point of the unconstrained space (the simulation's true values,
with the non-centred z at fixed normal draws):
- nutpie: the compiled log density and gradient that its sampler calls (the numba C callback of
  `nutpie.compile_pymc_model`), called in a numba loop so that no Python runs between calls;
- NumPyro: `jax.jit(jax.value_and_grad(potential_fn))` of the model's potential, evaluated inside
  one jitted `fori_loop` (as its NUTS does, with no dispatch between evaluations); the per-call
  figures from Python (jit dispatch included) are listed as well;
- vorpex: the C++ benchmark `gradient_cost` of the build directory, models glm_hier_logistic,
  glm_poisson_glmm and glm_logistic_wide, run with VORPEX_BENCH_SERIAL=1 (one thread). It prints
  vorpex's gradient, a hand-written C++ gradient of the same model and one read of the data. The
  C++ benchmark simulates its own data with the same dimensions and distributions (its own
  generator, so not the same numbers); a gradient's cost depends on the shapes, not the values.

Each figure is the median over several timed batches of about 0.2 s after a warm-up. Every tool
runs on one thread: BLAS and numba get one thread, XLA runs without its multi-threaded Eigen
and with one intra-op thread (set before JAX loads). `--clock cpu` times by the process's CPU
time instead of the wall clock (and runs the C++ benchmark with VORPEX_BENCH_CLOCK=thread), for a
machine shared with other work.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

# One thread for every library; set before NumPy, numba and JAX load.
for _v in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_v, "1")
os.environ.setdefault("JAX_PLATFORMS", "cpu")
_xla = os.environ.get("XLA_FLAGS", "")
if "xla_cpu_multi_thread_eigen" not in _xla:
    _xla += " --xla_cpu_multi_thread_eigen=false"
if "intra_op_parallelism_threads" not in _xla:
    _xla += " intra_op_parallelism_threads=1"
os.environ["XLA_FLAGS"] = _xla.strip()

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import hier_logistic  # noqa: E402
import logistic_wide  # noqa: E402
import poisson_glmm  # noqa: E402

# Rows of the table: model script, the same model's name in gradient_cost, and whether the rows
# of the data come sorted by group (the peer benchmark's data come in random order).
MODELS = {"hier_logistic": (hier_logistic, "glm_hier_logistic_shuffled", False),
          "hier_logistic_sorted": (hier_logistic, "glm_hier_logistic", True),
          "poisson_glmm": (poisson_glmm, "glm_poisson_glmm", False),
          "logistic_wide": (logistic_wide, "glm_logistic_wide", False)}
POINT_SEED = 7


def point(module) -> dict:
    """Constrained values of every sampled variable of the peers' models (the non-centred
    intercepts as their standard-normal z), at which every gradient is timed."""
    rng = np.random.default_rng(POINT_SEED)
    if module is hier_logistic:
        return {"alpha": -0.3, "beta": np.array([0.8, -0.5, 0.3]), "sigma_a": 0.7,
                "z": rng.normal(size=module.GROUPS)}
    if module is poisson_glmm:
        return {"alpha": 1.2, "beta": 0.3, "sigma_a": 0.4, "sigma_b": 0.2,
                "za": rng.normal(size=module.GROUPS), "zb": rng.normal(size=module.GROUPS)}
    return {"alpha": -0.5, "beta": rng.normal(0.0, 0.25, size=module.K)}


POSITIVE = ("sigma_a", "sigma_b")  # half-normal: log-transformed by both peers


def sorted_by_group(d: dict) -> dict:
    """The same data set with its rows ordered by group (stable)."""
    order = np.argsort(d["group"], kind="stable")
    def reorder(v):
        rowwise = isinstance(v, np.ndarray) and v.shape[:1] == order.shape
        return np.ascontiguousarray(v[order]) if rowwise else v
    return {k: reorder(v) for k, v in d.items()}


# ----------------------------------------------------------------------------------------------
# Timing


class Timer:
    def __init__(self, clock: str, batch_seconds: float, batches: int):
        self.now = time.process_time if clock == "cpu" else time.perf_counter
        self.batch_seconds = batch_seconds
        self.batches = batches

    def per_call_ns(self, run_n) -> float:
        """run_n(n) makes n evaluations. Warm up, size a batch to about batch_seconds, and give
        the median over the batches of the time per evaluation."""
        run_n(3)
        n = 1
        while True:
            t0 = self.now()
            run_n(n)
            dt = self.now() - t0
            if dt >= 0.02 or n >= 1 << 24:
                break
            n *= 4
        n = max(1, int(n * self.batch_seconds / max(dt, 1e-9)))
        per = []
        for _ in range(self.batches):
            t0 = self.now()
            run_n(n)
            per.append((self.now() - t0) / n * 1e9)
        return statistics.median(per)


# ----------------------------------------------------------------------------------------------
# nutpie


def nutpie_rates(module, d, x_point, timer):
    """(ns per gradient in a numba loop, ns per call from Python, logp, grad by parameter)."""
    import ctypes

    import numba
    import nutpie
    import pymc as pm

    compiled = nutpie.compile_pymc_model(module.pymc_model(d)(pm))
    # shape_info lists the sampled (unconstrained) variables, then the deterministic ones; the
    # log density takes the first n_dim entries.
    n_dim = compiled.n_dim
    names, slices = [], []
    for name, sl in zip(*compiled.shape_info[:2]):
        if sl.stop <= n_dim:
            names.append(name)
            slices.append(sl)
    x = np.zeros(n_dim)
    for name, sl in zip(names, slices):
        base = name[:-len("_log__")] if name.endswith("_log__") else name
        value = np.asarray(x_point[base], dtype=np.float64).reshape(-1)
        x[sl] = np.log(value) if name.endswith("_log__") else value
    grad = np.zeros_like(x)
    lp = np.zeros(1)
    user_data = compiled.user_data
    proto = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_void_p,
                             ctypes.c_void_p, ctypes.c_void_p)
    fn = proto(compiled.compiled_logp_func.address)
    ud = user_data.ctypes.data
    args = (n_dim, x.ctypes.data, grad.ctypes.data, lp.ctypes.data, ud)
    rc = fn(*args)
    if rc != 0:
        raise RuntimeError(f"nutpie's log density returned status {rc} at the timing point")
    logp = float(lp[0])
    g = {name: grad[sl].copy() for name, sl in zip(names, slices)}

    def from_python(n):
        for _ in range(n):
            fn(*args)

    @numba.njit(nogil=True)
    def loop(n, f, dim, xp, gp, lpp, udp):
        s = 0
        for _ in range(n):
            s += f(dim, xp, gp, lpp, udp)
        return s

    try:
        loop(1, fn, *args)

        def in_loop(n):
            loop(n, fn, *args)
        looped = timer.per_call_ns(in_loop)
    except Exception as e:  # noqa: BLE001 - numba cannot call it: report the Python-loop figure
        print(f"# nutpie: numba loop unavailable ({type(e).__name__}: {e}); calls from Python only",
              file=sys.stderr)
        looped = None
    per_call = timer.per_call_ns(from_python)
    return looped, per_call, logp, g


# ----------------------------------------------------------------------------------------------
# NumPyro


def numpyro_rates(module, d, x_point, timer):
    """(ns per gradient inside a jitted loop, ns per jitted call from Python, logp, grad)."""
    import jax
    import jax.numpy as jnp
    import numpyro
    import numpyro.distributions as dist
    from numpyro.infer.util import initialize_model

    numpyro.enable_x64()

    def model(*a):
        return module.numpyro_model(numpyro, dist, *a)

    args = tuple(jnp.asarray(a) for a in module.numpyro_args(d))
    init = initialize_model(jax.random.PRNGKey(0), model, model_args=args)
    potential = init.potential_fn
    names = list(init.param_info.z)
    p = {k: jnp.asarray(np.log(x_point[k]) if k in POSITIVE else x_point[k], dtype=jnp.float64)
         for k in names}
    vg = jax.jit(jax.value_and_grad(potential))

    def body(_, carry):
        q, acc = carry
        v, g = jax.value_and_grad(potential)(q)
        # A step too small to move q, so that every evaluation depends on the one before and none
        # can be hoisted out of the loop.
        q = jax.tree_util.tree_map(lambda a, b: a + 1e-300 * b, q, g)
        return q, acc + v

    looped_fn = jax.jit(lambda q, n: jax.lax.fori_loop(0, n, body, (q, jnp.float64(0.0)))[1])

    v, g = vg(p)
    jax.block_until_ready((v, g))

    def per_call(n):
        for _ in range(n):
            out = vg(p)
        jax.block_until_ready(out)

    def in_loop(n):
        jax.block_until_ready(looped_fn(p, n))

    looped = timer.per_call_ns(in_loop)
    called = timer.per_call_ns(per_call)
    return looped, called, -float(v), {k: -np.asarray(g[k]) for k in names}


# ----------------------------------------------------------------------------------------------
# vorpex (the C++ benchmark)

LINE = re.compile(r"^(gradient_cost|gradient_bound) model=(\S+) (.*)$")


def vorpex_rates(build: str | None, names, clock: str, timeout: float):
    """{gradient_cost model name: {"evaluator_ns", "handwritten_ns", "read_ns", ...}} and a list of
    notes on what could not be measured."""
    notes = []
    if not build:
        return {}, ["no --build directory given: vorpex not timed"]
    exe = Path(build) / "gradient_cost"
    if not exe.exists():
        return {}, [f"{exe} not found (build the target gradient_cost): vorpex not timed"]
    env = dict(os.environ, VORPEX_BENCH_SERIAL="1")
    if clock == "cpu":
        env["VORPEX_BENCH_CLOCK"] = "thread"
    proc = subprocess.Popen([str(exe), *names], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    out = {}
    deadline = time.monotonic() + timeout
    ignored_selection = False
    for line in proc.stdout:
        m = LINE.match(line.strip())
        if m:
            kind, model, rest = m.groups()
            if not any(n in model for n in names):
                # An older benchmark that runs every model whatever it is given.
                ignored_selection = True
                break
            fields = dict(kv.split("=", 1) for kv in rest.split())
            rec = out.setdefault(model, {})
            if kind == "gradient_cost":
                rec["evaluator_ns"] = float(fields["evaluator_ns"])
                rec["handwritten_ns"] = float(fields["handwritten_ns"])
                rec["ratio"] = float(fields["ratio"])
            else:
                rec["bound_evaluator_ns"] = float(fields["evaluator_ns"])
                rec["read_ns"] = float(fields["read_ns"])
        if time.monotonic() > deadline:
            notes.append(f"gradient_cost exceeded {timeout:.0f} s; stopped")
            break
    if proc.poll() is None:
        proc.kill()
    _, err = proc.communicate()
    if ignored_selection:
        notes.append(f"{exe} does not select models by name (it ran {model} first): this build has "
                     "no GLM models; vorpex not timed")
        return {}, notes
    if proc.returncode not in (0, None, -9) and not out:
        notes.append(f"gradient_cost failed (exit {proc.returncode}): {err.strip()[-300:]}")
    for n in names:
        if n not in out:
            notes.append(f"gradient_cost printed no figures for {n}")
    return out, notes


# ----------------------------------------------------------------------------------------------


def fmt_ns(x):
    return "n/a" if x is None else f"{x:,.0f}"


def fmt_ratio(x):
    return "n/a" if x is None else f"{x:.2f}×"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", help="build directory holding the C++ benchmark gradient_cost")
    ap.add_argument("--models", default=",".join(MODELS),
                    help="comma-separated, from " + ",".join(MODELS))
    ap.add_argument("--clock", choices=("wall", "cpu"), default="wall")
    ap.add_argument("--batch-seconds", type=float, default=0.2)
    ap.add_argument("--batches", type=int, default=7)
    ap.add_argument("--timeout", type=float, default=900.0,
                    help="seconds allowed for the C++ benchmark")
    a = ap.parse_args()
    models = [m.strip() for m in a.models.split(",") if m.strip()]
    for m in models:
        if m not in MODELS:
            ap.error(f"unknown model {m!r}; choose from {', '.join(MODELS)}")
    timer = Timer(a.clock, a.batch_seconds, a.batches)

    print(f"# load average at start: {os.getloadavg()}", flush=True)
    vx, notes = vorpex_rates(a.build, [MODELS[m][1] for m in models], a.clock, a.timeout)
    for n in notes:
        print(f"# vorpex: {n}", flush=True)

    rows = {}
    for m in models:
        module, cname, by_group = MODELS[m]
        d = module.data()
        if by_group:
            d = sorted_by_group(d)
        x = point(module)
        nl = nc = jl = jc = None
        try:
            nl, nc, nlp, ng = nutpie_rates(module, d, x, timer)
        except Exception as e:  # noqa: BLE001 - reported in the output, the other tools go on
            print(f"# {m}: nutpie not timed: {type(e).__name__}: {e}", flush=True)
        try:
            jl, jc, jlp, jg = numpyro_rates(module, d, x, timer)
        except Exception as e:  # noqa: BLE001
            print(f"# {m}: NumPyro not timed: {type(e).__name__}: {e}", flush=True)
        if nc is not None and jc is not None:
            # Both peers must be evaluating the same density at the same point.
            agree = abs(nlp - jlp) <= 1e-6 * max(1.0, abs(nlp))
            gdiff = 0.0
            for k, gv in jg.items():
                key = k + "_log__" if k in POSITIVE else k
                if key in ng:
                    gdiff = max(gdiff, float(np.max(np.abs(ng[key].reshape(-1) - gv.reshape(-1)))))
            print(f"# {m}: nutpie logp {nlp:.10g}, NumPyro logp {jlp:.10g} "
                  f"({'agree' if agree else 'DISAGREE'}); largest gradient difference {gdiff:.3g}",
                  flush=True)
        print(f"# {m}: nutpie {fmt_ns(nl)} ns in a loop, {fmt_ns(nc)} ns per call from Python; "
              f"NumPyro {fmt_ns(jl)} ns in a jitted loop, {fmt_ns(jc)} ns per jitted call",
              flush=True)
        rows[m] = {"vorpex": vx.get(cname, {}), "nutpie": nl if nl is not None else nc,
                   "nutpie_call": nc, "numpyro": jl, "numpyro_call": jc}
    print(f"# load average at end: {os.getloadavg()}")
    print()
    print(f"Nanoseconds per log density and gradient, one thread, {a.clock} clock; "
          "rate ratios > 1 mean vorpex computes more gradients per second.")
    print()
    print("| model | vorpex ns/grad | hand-written ns/grad | read ns | nutpie ns/grad "
          "| NumPyro ns/grad | vorpex ÷ nutpie rate | vorpex ÷ NumPyro rate "
          "| vorpex ÷ hand-written time |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for m, r in rows.items():
        v = r["vorpex"]
        e = v.get("evaluator_ns")
        print(f"| {m} | {fmt_ns(e)} | {fmt_ns(v.get('handwritten_ns'))} "
              f"| {fmt_ns(v.get('read_ns'))} | {fmt_ns(r['nutpie'])} | {fmt_ns(r['numpyro'])} "
              f"| {fmt_ratio(r['nutpie'] / e if e and r['nutpie'] else None)} "
              f"| {fmt_ratio(r['numpyro'] / e if e and r['numpyro'] else None)} "
              f"| {fmt_ratio(v.get('ratio'))} |")
    print()
    print("Goals: vorpex ≤ 1.3× the hand-written time and ≥ 3× each peer's gradient rate. "
          "Peers' per-call figures from Python (dispatch included): " + "; ".join(
              f"{m} nutpie {fmt_ns(r['nutpie_call'])} ns, NumPyro {fmt_ns(r['numpyro_call'])} ns"
              for m, r in rows.items()) + ".")


if __name__ == "__main__":
    main()
