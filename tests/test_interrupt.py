"""Ctrl-C during a call: SIGINT stops sample() within half a second, keeping the draws every chain
completed (or raising KeyboardInterrupt during warm-up); batch_sample() and
sample_prior_predictive() raise KeyboardInterrupt. Each case runs in a child process that the
test interrupts one second into the call; the child notes when the call came back (on the
system-wide monotonic clock the test also reads when it sends the signal) and then shows that the
process still samples: the same draws as a fresh process gives for the same seed."""

import json
import signal
import subprocess
import sys
import threading
import time

import pytest

CHILD = r"""
import json
import signal
import sys
import time
import warnings

import numpy as np
import vorpex

# A process started in the background of a non-interactive shell inherits SIGINT ignored, and
# Python then installs no handler: Ctrl-C is what this child is about, so it takes the default.
signal.signal(signal.SIGINT, signal.default_int_handler)

case = sys.argv[1]
rng = np.random.default_rng(1)
x = rng.normal(size=5000)
b = vorpex.ModelBuilder({"x": x, "y": 1.0 + 2.0 * x + rng.normal(size=5000)})
a = b.normal_prior("a", 0.0, 1.0)
beta = b.normal_prior("b", 0.0, 1.0)
s = b.half_normal_prior("s", 1.0)
# Student-t: every gradient passes over the 5000 rows (a normal likelihood of a linear mean sums
# its squares from sufficient statistics and would finish before the signal).
b.student_t_likelihood("obs", a + beta * "x", 5.0, s, "y")
spec = b.build()


def small_run():
    fit = vorpex.sample(spec, chains=2, draws=40, warmup=40, seed=5, show_progress=False)
    return {k: v.tolist() for k, v in fit.get_samples().items()}


report = {}
if case == "fresh":
    report["small"] = small_run()
    print(json.dumps(report), flush=True)
    sys.exit(0)


# Each call below would run for many seconds (the sampling-phase run for minutes) if not stopped.
if case == "sample_sampling":
    call = lambda: vorpex.sample(spec, chains=2, draws=200000, warmup=50, seed=9,
                                 show_progress=False)
elif case == "sample_warmup":
    call = lambda: vorpex.sample(spec, chains=2, draws=10, warmup=10**9, seed=9,
                                 show_progress=False)
elif case == "batch":
    call = lambda: vorpex.batch_sample([(spec, {})] * 8, draws=10, warmup=10**9,
                                       show_progress=False)
else:
    # 1000 x 1000 design matrix: each draw costs a million multiply-adds and stores 16 kB.
    X = rng.normal(size=(1000, 1000))
    pb = vorpex.ModelBuilder({"X": X, "y": rng.normal(size=1000)})
    w = pb.normal_prior("w", 0.0, 1.0)
    pb.normal_likelihood("obs", w @ "X", 1.0, "y")
    call = lambda: vorpex.sample_prior_predictive(pb.build(), n_samples=20000)

print("calling", flush=True)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        fit = call()
        report["outcome"] = "returned"
    except KeyboardInterrupt:
        fit = None
        report["outcome"] = "KeyboardInterrupt"
report["returned_at"] = time.monotonic()
report["warnings"] = [(w.category.__name__, str(w.message)) for w in caught]

if fit is not None:
    draws = fit.get_samples()
    kept = len(draws["a"]) // 2
    report["kept"] = kept
    # The interrupted fit is the run asked for the draws it kept.
    again = vorpex.sample(spec, chains=2, draws=kept, warmup=50, seed=9, show_progress=False)
    report["equals_run_of_kept_draws"] = all(
        np.array_equal(draws[k], v) for k, v in again.get_samples().items())
    report["divergences_equal"] = fit.divergences() == again.divergences()
    report["accept_rates_close"] = bool(np.allclose(fit.accept_rates(), again.accept_rates(),
                                                    rtol=0, atol=1e-12))
    report["summary_equal"] = fit.summary() == again.summary()
    try:
        import arviz  # noqa: F401
    except ImportError:
        pass
    else:
        idata = fit.to_arviz()
        report["posterior_shape"] = list(idata.posterior["a"].shape)
        report["diverging_shape"] = list(idata.sample_stats["diverging"].shape)

report["small"] = small_run()
print(json.dumps(report), flush=True)
"""


def run_child(case):
    """Runs the child; for an interrupt case, sends SIGINT one second after the child says it is
    calling, and adds the time from the signal to the call's return as "latency"."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, case], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    guard = threading.Timer(300, child.kill)  # a hung child fails the test instead of pytest
    guard.start()
    try:
        sent = None
        if case != "fresh":
            assert child.stdout.readline() == "calling\n"
            time.sleep(1.0)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        guard.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out + err
    report = json.loads(out.splitlines()[-1])
    if sent is not None:
        report["latency"] = report["returned_at"] - sent
    return report


@pytest.fixture(scope="module")
def fresh_small_run():
    return run_child("fresh")["small"]


@pytest.mark.parametrize("case", ["sample_warmup", "batch", "prior_predictive"])
def test_sigint_raises_keyboard_interrupt_promptly(case, fresh_small_run):
    report = run_child(case)
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["latency"] < 0.5, report
    assert report["warnings"] == [], report
    assert report["small"] == fresh_small_run


def test_sigint_while_sampling_returns_the_draws_every_chain_completed(fresh_small_run):
    report = run_child("sample_sampling")
    assert report["outcome"] == "returned", report
    assert report["latency"] < 0.5, report
    kept = report["kept"]
    assert 0 < kept < 200000, report
    assert report["warnings"] == [
        ["UserWarning",
         f"sample() was interrupted: keeping the first {kept} of 200000 draws of each of the "
         "2 chains"]], report
    assert report["equals_run_of_kept_draws"], report
    assert report["divergences_equal"], report
    assert report["accept_rates_close"], report
    assert report["summary_equal"], report
    if "posterior_shape" in report:
        assert report["posterior_shape"] == [2, kept], report
        assert report["diverging_shape"] == [2, kept], report
    assert report["small"] == fresh_small_run
