# Varying intercepts on radon-like data held in a pandas DataFrame, labelled by county in the
# ArviZ export; writes the forest plot the README shows (docs/radon_forest.png).
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import arviz as az  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import vorpex  # noqa: E402

COUNTIES = ["AITKIN", "ANOKA", "BECKER", "BELTRAMI", "BENTON", "BIG STONE", "BLUE EARTH",
            "BROWN", "CARLTON", "CARVER", "CASS", "CHIPPEWA"]

rng = np.random.default_rng(4)
county = rng.choice(COUNTIES, size=300, p=rng.dirichlet(np.full(len(COUNTIES), 2.0)))
effect = dict(zip(COUNTIES, rng.normal(1.4, 0.35, size=len(COUNTIES))))
floor = rng.binomial(1, 0.2, size=300)
df = pd.DataFrame({"county": county, "floor": floor,
                   "log_radon": [effect[c] for c in county] - 0.7 * floor
                   + rng.normal(0, 0.7, size=300)})

codes, names = pd.factorize(df["county"], sort=True)   # integer group index + its labels
data = df[["floor", "log_radon"]].assign(county_idx=codes)

b = vorpex.ModelBuilder(data, coords={"county": list(names)})
mu_a = b.normal_prior("mu_a", 0.0, 5.0)
sigma_a = b.half_normal_prior("sigma_a", 1.0)
a = b.vector_normal_prior("a", len(names), mu_a, sigma_a, noncentered=True, dims="county")
beta = b.normal_prior("beta", 0.0, 2.0)
sigma = b.half_normal_prior("sigma", 1.0)
b.normal_likelihood("y", a["county_idx"] + beta * "floor", sigma, "log_radon")

fit = vorpex.sample(b.build(), seed=1, show_progress=False)
print(fit.summary_frame().round(2))
idata = fit.to_arviz(include_ppc=True, include_log_likelihood=True)

axes = az.plot_forest(idata, var_names=["a"], combined=True, hdi_prob=0.94, figsize=(6, 5))
axes[0].set_title("Radon intercept by county (94% HDI)")
out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent.parent / "docs" / "radon_forest.png"
axes[0].figure.savefig(out, dpi=90, bbox_inches="tight")
print("wrote", out)
