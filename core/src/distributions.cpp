// Prior node constructors by family name: each forwards to its family header's add_prior.
#include "distributions.hpp"

#include "families/registry.hpp"

namespace vorpex {

// Mean and scale are nodes already in the graph, so both can depend on other parameters; they
// reach add_prior in the order mu, sigma.
NodeId Normal::prior_with_nodes(Graph& g, const std::string& name, NodeId mu, NodeId sigma) {
  return NormalPrior::add_prior(g, name, {mu, sigma});
}

// Only the scale is given, and as a node, so it can itself be another parameter.
NodeId HalfNormal::prior_with_node_sigma(Graph& g, const std::string& name, NodeId sigma) {
  return HalfNormalPrior::add_prior(g, name, {sigma});
}

// Unlike Normal, every argument is a plain number; they reach add_prior in the order nu, mu,
// sigma.
NodeId StudentT::prior(Graph& g, const std::string& name, double nu, double mu, double sigma) {
  return StudentTPrior::add_prior(g, name, {nu, mu, sigma});
}

// The bounds reach add_prior in the order lower, upper.
NodeId Uniform::prior(Graph& g, const std::string& name, double lower, double upper) {
  return UniformPrior::add_prior(g, name, {lower, upper});
}

NodeId Bernoulli::prior(Graph& g, const std::string& name, double p) {
  return BernoulliPrior::add_prior(g, name, {p});
}

NodeId Poisson::prior(Graph& g, const std::string& name, double lambda) {
  return PoissonPrior::add_prior(g, name, {lambda});
}

// The arguments reach add_prior in the order alpha, beta, as in BetaDist below.
NodeId Gamma::prior(Graph& g, const std::string& name, double alpha, double beta) {
  return GammaPrior::add_prior(g, name, {alpha, beta});
}

NodeId BetaDist::prior(Graph& g, const std::string& name, double alpha, double beta) {
  return BetaPrior::add_prior(g, name, {alpha, beta});
}

}  // namespace vorpex
