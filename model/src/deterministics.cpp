// Derived quantities per kept draw: each draw mapped back to the unconstrained scale, one forward
// pass, and the quantities' nodes read off.
#include "deterministics.hpp"

#include "autodiff.hpp"
#include "errors.hpp"
#include "predictive.hpp"

namespace vorpex {

std::vector<std::string> append_deterministics(
    const CompiledModel& model, std::vector<std::vector<std::vector<double>>>& samples) {
  // Names are built before anything else. A model without derived quantities returns here, leaving
  // every draw untouched and building no evaluator.
  std::vector<std::string> names;
  for (const DeterministicNode& d : model.deterministics) {
    if (!d.shape.column) {
      names.push_back(d.name);
      continue;
    }
    for (std::size_t i = 0; i < d.shape.rows; ++i) {
      names.push_back(d.name + "[" + std::to_string(i) + "]");
    }
  }
  if (names.empty()) return names;
  const Graph& graph = model.graph;
  Evaluator ev(graph, EvaluatorOptions{.sufficient_statistics = false});
  std::vector<double> u(graph.n_params);
  for (auto& chain : samples) {
    for (std::vector<double>& x : chain) {
      // A draw longer than the coordinate count already carries appended values, so a second call
      // on the same samples stops here.
      if (x.size() != graph.n_params) internal_error("a draw with derived quantities already");
      // Stored draws are constrained, and the forward pass takes unconstrained coordinates. Its
      // log density is discarded: only node values are read, and u is reused draw after draw.
      unconstrain_position(graph.transforms, x.data(), u.data());
      ev.log_density(graph, u.data());
      for (const DeterministicNode& d : model.deterministics) {
        if (!d.shape.column) {
          x.push_back(ev.values[d.node]);
          continue;
        }
        // Entries are appended in row order, matching the "name[i]" names built above.
        for (std::size_t i = 0; i < d.shape.rows; ++i) x.push_back(ev.vec_elem(d.node, i, graph));
      }
    }
  }
  return names;
}

}  // namespace vorpex
