// The observation families a likelihood can have (the list registry.hpp dispatches over).
#pragma once

namespace vorpex {

// The observation families of likelihoods. Normal has its own fused evaluator node
// (NormalObsLogp); the others share one generic node (ObsLogp) over the family's inline density.
enum class LikelihoodFamily : unsigned char {
  Normal,
  StudentT,
  BernoulliLogit,
  PoissonLog,
  NegativeBinomialLog,
  BinomialLogit,
  GammaLog,
  Lognormal,
  BetaLogit,
};

}  // namespace vorpex
