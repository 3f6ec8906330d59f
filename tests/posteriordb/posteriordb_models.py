"""The posteriordb posteriors of this folder written as vorpex models.

Each entry builds, from a posterior's data file, the design the posterior's model describes (the
columns its transformed data computes: logs, indicators, interactions, centring, z-scores) and
declares the model on a ModelBuilder with the posterior's priors. Coefficients are one vector
`beta` over a design matrix whose first column is the intercept, so vorpex's names (beta[0], ...)
are the reference's names.
"""

import json
import pathlib

import numpy as np

import vorpex

HERE = pathlib.Path(__file__).parent


def load_data(posterior, folder=HERE / "data"):
    return json.loads((folder / f"{posterior}.json").read_text())


def load_reference(posterior, folder=HERE / "data"):
    return json.loads((folder / f"{posterior}.reference.json").read_text())["params"]


def col(raw, key):
    return np.asarray(raw[key], dtype=np.float64)


def design(*columns):
    """Intercept column, then the given columns."""
    n = len(columns[0])
    return np.column_stack([np.ones(n), *columns])


def z2(x):
    """Centred and divided by two standard deviations (sample sd, n - 1)."""
    return (x - x.mean()) / (2.0 * x.std(ddof=1))


def z1(x):
    """Centred and divided by one standard deviation (sample sd, n - 1)."""
    return (x - x.mean()) / x.std(ddof=1)


# ---- the designs: (X, y) of every linear posterior ----

def _earnings(raw, which):
    earn, height = col(raw, "earn"), col(raw, "height")
    log_earn = np.log(earn)
    if which == "earn_height":
        return design(height), earn
    if which == "log10earn_height":
        return design(height), np.log10(earn)
    if which == "logearn_height":
        return design(height), log_earn
    male = col(raw, "male")
    if which == "logearn_height_male":
        return design(height, male), log_earn
    if which == "logearn_interaction":
        return design(height, male, height * male), log_earn
    if which == "logearn_interaction_z":
        zh = z1(height)
        return design(zh, male, zh * male), log_earn
    if which == "logearn_logheight_male":
        return design(np.log(height), male), log_earn
    raise KeyError(which)


def _kidiq(raw, which):
    y = col(raw, "kid_score")
    if which == "kidscore_mom_work":
        work = col(raw, "mom_work")
        return design(*(1.0 * (work == k) for k in (2, 3, 4))), y
    hs = col(raw, "mom_hs") if "mom_hs" in raw else None
    iq = col(raw, "mom_iq") if "mom_iq" in raw else None
    if which == "kidscore_momhs":
        return design(hs), y
    if which == "kidscore_momiq":
        return design(iq), y
    if which == "kidscore_momhsiq":
        return design(hs, iq), y
    if which == "kidscore_interaction":
        return design(hs, iq, hs * iq), y
    if which == "kidscore_interaction_c":
        a, b = hs - hs.mean(), iq - iq.mean()
    elif which == "kidscore_interaction_c2":
        a, b = hs - 0.5, iq - 100.0
    elif which == "kidscore_interaction_z":
        a, b = z2(hs), z2(iq)
    else:
        raise KeyError(which)
    return design(a, b, a * b), y


def _mesquite(raw, which):
    weight = col(raw, "weight")
    d1, d2, ch = col(raw, "diam1"), col(raw, "diam2"), col(raw, "canopy_height")
    group = col(raw, "group") if "group" in raw else None
    if which == "mesquite":
        th, de = col(raw, "total_height"), col(raw, "density")
        return design(d1, d2, ch, th, de, group), weight
    lw = np.log(weight)
    volume, area, shape = np.log(d1 * d2 * ch), np.log(d1 * d2), np.log(d1 / d2)
    if which == "logmesquite":
        th, de = col(raw, "total_height"), col(raw, "density")
        return design(np.log(d1), np.log(d2), np.log(ch), np.log(th), np.log(de), group), lw
    if which == "logmesquite_logvolume":
        return design(volume), lw
    if which == "logmesquite_logva":
        return design(volume, area, group), lw
    if which == "logmesquite_logvash":
        return design(volume, area, shape, np.log(col(raw, "total_height")), group), lw
    if which == "logmesquite_logvas":
        th, de = col(raw, "total_height"), col(raw, "density")
        return design(volume, area, shape, np.log(th), np.log(de), group), lw
    raise KeyError(which)


def _nes(raw):
    age = col(raw, "age_discrete")
    cols = [col(raw, "real_ideo"), col(raw, "race_adj")]
    cols += [1.0 * (age == k) for k in (2, 3, 4)]
    cols += [col(raw, "educ1"), col(raw, "gender"), col(raw, "income")]
    return design(*cols), col(raw, "partyid7")


def _ark(raw):
    k, y = int(raw["K"]), col(raw, "y")
    lags = np.column_stack([y[k - j - 1:len(y) - j - 1] for j in range(k)])  # y[t-1], ..., y[t-K]
    return lags, y[k:]


def linear_design(posterior, raw):
    """(X, y) of a posterior whose mean is linear in its coefficients."""
    dataset, model = posterior.split("-", 1)
    if dataset == "earnings":
        return _earnings(raw, model)
    if dataset in ("kidiq", "kidiq_with_mom_work"):
        return _kidiq(raw, model)
    if dataset == "mesquite":
        return _mesquite(raw, model)
    if dataset.startswith("nes"):
        return _nes(raw)
    if dataset == "sblrc" or dataset == "sblri":
        return col_matrix(raw, "X"), col(raw, "y")
    raise KeyError(posterior)


def col_matrix(raw, key):
    return np.asarray(raw[key], dtype=np.float64)


# ---- the models ----

def flat_regression(X, y):
    """beta and sigma flat (sigma on (0, inf)): y ~ normal(X beta, sigma)."""
    b = vorpex.ModelBuilder({"X": X, "y": y})
    beta = b.flat_prior("beta")
    sigma = b.half_flat_prior("sigma")
    b.normal_likelihood("y", beta @ "X", sigma, "y")
    return b.build()


def half_cauchy_regression(X, y, scale):
    """beta flat, sigma half-Cauchy(0, scale)."""
    b = vorpex.ModelBuilder({"X": X, "y": y})
    beta = b.flat_prior("beta")
    sigma = b.half_cauchy_prior("sigma", scale)
    b.normal_likelihood("y", beta @ "X", sigma, "y")
    return b.build()


def blr(X, y):
    b = vorpex.ModelBuilder({"X": X, "y": y})
    beta = b.vector_normal_prior("beta", X.shape[1], 0.0, 10.0)
    sigma = b.half_normal_prior("sigma", 10.0)
    b.normal_likelihood("y", beta @ "X", sigma, "y")
    return b.build()


def ark(raw):
    X, y = _ark(raw)
    b = vorpex.ModelBuilder({"X": X, "y": y})
    alpha = b.normal_prior("alpha", 0.0, 10.0)
    beta = b.vector_normal_prior("beta", X.shape[1], 0.0, 10.0)
    sigma = b.half_cauchy_prior("sigma", 2.5)
    b.normal_likelihood("y", alpha + beta @ "X", sigma, "y")
    return b.build()


def kilpisjarvi(raw):
    x, y = col(raw, "x"), col(raw, "y")
    b = vorpex.ModelBuilder({"x": x, "y": y})
    alpha = b.normal_prior("alpha", float(raw["pmualpha"]), float(raw["psalpha"]))
    beta = b.normal_prior("beta", float(raw["pmubeta"]), float(raw["psbeta"]))
    sigma = b.half_flat_prior("sigma")
    b.normal_likelihood("y", alpha + beta * "x", sigma, "y")
    return b.build()


def eight_schools(raw, noncentered):
    # y_j ~ normal(theta_j, sigma_j) with known sigma_j, written exactly as
    # y_j / sigma_j ~ normal(theta_j / sigma_j, 1): the same posterior of every parameter.
    y, s = col(raw, "y"), col(raw, "sigma")
    b = vorpex.ModelBuilder({"X": np.diag(1.0 / s), "y": y / s})
    mu = b.normal_prior("mu", 0.0, 5.0)
    tau = b.half_cauchy_prior("tau", 5.0)
    theta = b.vector_normal_prior("theta", len(y), mu=mu, sigma=tau, noncentered=noncentered)
    b.normal_likelihood("y", theta @ "X", 1.0, "y")
    return b.build()


def diamonds(raw):
    X = col_matrix(raw, "X")[:, 1:]
    Xc = X - X.mean(axis=0)
    y = col(raw, "Y")
    b = vorpex.ModelBuilder({"X": Xc, "y": y})
    coef = b.vector_normal_prior("b", Xc.shape[1], 0.0, 1.0)
    intercept = b.student_t_prior("Intercept", 3.0, 8.0, 10.0)
    sigma = b.half_student_t_prior("sigma", 3.0, 10.0)
    b.normal_likelihood("y", intercept + coef @ "X", sigma, "y")
    return b.build()


HALF_CAUCHY_SIGMA = {"kidiq": 2.5}


def build(posterior, raw):
    """The ModelSpec of a posterior from its data."""
    dataset, model = posterior.split("-", 1)
    if dataset == "arK":
        return ark(raw)
    if dataset == "kilpisjarvi_mod":
        return kilpisjarvi(raw)
    if dataset == "eight_schools":
        return eight_schools(raw, noncentered=model.endswith("noncentered"))
    if dataset == "diamonds":
        return diamonds(raw)
    X, y = linear_design(posterior, raw)
    if dataset in ("sblrc", "sblri"):
        return blr(X, y)
    if dataset == "kidiq":
        return half_cauchy_regression(X, y, 2.5)
    return flat_regression(X, y)
