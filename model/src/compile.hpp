// Compilation of a declared model and its data into one Graph.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "data.hpp"
#include "errors.hpp"
#include "graph.hpp"
#include "spec.hpp"

namespace vorpex {

// Which entry point compiles: only the message for a missing observed column differs
// ("Missing observed data key: {}" for Sample, "Missing data key: {}" for the others).
enum class EntryPoint { Sample, BatchSample, PriorPredictive };

// Where one declared prior landed in the position vector.
struct PriorBlock {
  std::size_t start = 0;
  std::size_t count = 0;  // 1 for a scalar prior, n for a vector or widened one
  bool is_vector = false;  // a VectorNormal prior or a scalar prior widened by @
};

// A derived quantity compiled into the graph: the node holding its value (a scalar, or a column
// of shape.rows entries). It is no term of the log density.
struct DeterministicNode {
  std::string name;
  NodeId node = 0;
  Shape shape;
};

struct CompiledModel {
  Graph graph;
  std::vector<PriorBlock> priors;  // parallel to the declared priors
  std::vector<DeterministicNode> deterministics;  // only when compiled with them
};

// What a compilation includes beyond the log density.
struct CompileOptions {
  // The model's derived quantities, as nodes no term reads (for their draws after sampling; the
  // graph a sampler runs has none, so its gradient never computes them).
  bool deterministics = false;
};

// Runs the whole compilation sequence over `data` (the model spec's bound data already overlaid with
// the call's data). Throws UserError with the first problem found, in this order: matrix keys
// of every likelihood, the priors in declaration order (names, impossible fixed values, scale
// references), each likelihood's mean, sigma and observed column (missing keys, non-finite
// values, vector lengths against matrix widths), and last the lengths of every column, observed
// vector and matrix against the model's observation count.
CompiledModel compile_model(const std::vector<PriorSpec>& priors,
                            const std::vector<LikelihoodSpec>& likelihoods,
                            const BoundData& data, EntryPoint entry,
                            const std::vector<DeterministicSpec>& deterministics = {},
                            CompileOptions options = {});

inline CompiledModel compile_model(const ModelSpec& spec, const BoundData& data,
                                   EntryPoint entry, CompileOptions options = {}) {
  return compile_model(spec.priors, spec.likelihoods, data, entry, spec.deterministics, options);
}

// What build() checks: a spec whose bound data is complete for it compiles (every key, length,
// shape, support and index is checked, deterministic quantities included); a spec whose data
// lacks keys (to come with sample()) is checked as far as compilation gets before the first
// missing key. Throws UserError with the first problem.
void validate_model(const ModelSpec& spec);

// The model spec's bound data overlaid with the call's data (either may be empty).
inline BoundData overlay_call_data(const ModelSpec& spec, const BoundData& call_data) {
  return overlay(spec.data, call_data);
}

// The check sample() makes before compiling: a model with a likelihood needs some data.
// Throws "No data provided. Pass data= to sample() or bind it via ModelBuilder(data=...)."
void require_data(const ModelSpec& spec, const BoundData& effective);

// Python-style text of a double for messages: "1.0", "-0.5", "1e+300", "nan", "inf".
std::string format_value(double v);

// Refuses fixed parameter values of prior family F: the first that breaks its rule gives
// "Prior '<name>': '<arg>' must be <rule>, got <v>"; then a relation the family's header requires
// between them gives "Prior '<name>': <relation>, got <arg>=<v>, <arg>=<v>".
template <class F, std::size_t N>
void check_prior_values(const std::string& name, const std::array<double, N>& q,
                        const std::array<ParamRule, N>& rules) {
  for (std::size_t k = 0; k < N; ++k) {
    if (!rule_holds(rules[k], q[k])) {
      throw UserError("Prior '" + name + "': '" + F::kParamNames[k] + "' must be " +
                      rule_text(rules[k]) + ", got " + format_value(q[k]));
    }
  }
  if constexpr (requires { F::relation(q.data()); }) {
    if (const char* broken = F::relation(q.data())) {
      std::string got;
      for (std::size_t k = 0; k < N; ++k) {
        got += (k ? ", " : "") + std::string(F::kParamNames[k]) + "=" + format_value(q[k]);
      }
      throw UserError("Prior '" + name + "': " + broken + ", got " + got);
    }
  }
}

}  // namespace vorpex
