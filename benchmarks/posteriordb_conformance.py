"""Not a timing: every posteriordb posterior the conformance test states, plus diamonds (2.3 MB of
data, kept out of the repository), sampled at the defaults over several seeds against the reference
posterior. Prints per posterior and seed the worst mean error in joint MCSE, the worst sd ratio,
the largest R-hat, the divergent recorded draws and the sampling time.

    PYTHONPATH=build/dev python3 benchmarks/posteriordb_conformance.py [--seeds 1,2,3]
        [--reference ../shared/posteriordb/reference] [--only NAME,...] [kwargs for sample as k=v]
"""

import argparse
import math
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "posteriordb"))

import vorpex  # noqa: E402
from posteriordb_models import build, load_data, load_reference  # noqa: E402


def figures(fit, reference):
    diags = {d["name"]: d for d in fit.diagnostics()}
    z = max(abs(diags[n]["mean"] - r["mean"]) / math.hypot(diags[n]["mcse_mean"], r["mcse_mean"])
            for n, r in reference.items())
    sd = max(abs(diags[n]["std"] / r["sd"] - 1.0) for n, r in reference.items())
    rhat = max(diags[n]["r_hat"] for n in reference)
    return z, sd, rhat


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", default="1,2,3")
    parser.add_argument("--reference", default=str(ROOT.parent / "shared" / "posteriordb" / "reference"))
    parser.add_argument("--only", default="")
    parser.add_argument("options", nargs="*", help="sample() keywords as key=value (Python literals)")
    args = parser.parse_args()
    folder = pathlib.Path(args.reference)
    if not folder.is_dir():
        folder = ROOT / "tests" / "posteriordb" / "data"
    names = sorted(p.name[: -len(".reference.json")] for p in folder.glob("*.reference.json"))
    if args.only:
        names = [n for n in names if n in args.only.split(",")]
    options = {}
    for item in args.options:
        key, value = item.split("=", 1)
        try:
            options[key] = eval(value, {})  # noqa: S307 - a benchmark's own command line
        except Exception:
            options[key] = value
    print(f"{'posterior':46s} {'seed':>4s} {'max|z|':>7s} {'max sd err':>10s} {'max R-hat':>9s} "
          f"{'div':>4s} {'time s':>7s}  pass")
    failed = 0
    for name in names:
        spec = build(name, load_data(name, folder))
        reference = load_reference(name, folder)
        for seed in [int(s) for s in args.seeds.split(",")]:
            start = time.perf_counter()
            fit = vorpex.sample(spec, seed=seed, show_progress=False, **options)
            elapsed = time.perf_counter() - start
            z, sd, rhat = figures(fit, reference)
            div = int(fit.to_arviz().sample_stats["diverging"].values.sum())
            ok = z < 4.0 and sd < 0.10 and rhat < 1.01 and div == 0
            failed += not ok
            print(f"{name:46s} {seed:4d} {z:7.2f} {sd:10.3f} {rhat:9.4f} {div:4d} {elapsed:7.2f}  "
                  f"{'yes' if ok else 'NO'}", flush=True)
    print(f"{failed} failing runs")


if __name__ == "__main__":
    main()
