// Compact, versioned binary form of model specs and sampling results (the payload of a pickle).
//
// Layout: one format byte (kSerialFormat), one kind byte (SerialKind), then the record. Counts,
// indices and enum tags are LEB128 varints, doubles are 8 bytes little-endian, strings a varint
// length and their UTF-8 bytes; draws are stored as one flat block per result. Decoding checks
// every length against the bytes left before allocating and refuses malformed input, trailing
// bytes or a record that breaks the invariants its users rely on with UserError (ValueError in
// Python); it never reads outside the given bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "sampler.hpp"
#include "spec.hpp"

namespace vorpex {

// Bumped whenever the layout changes (in particular when a prior, mean-expression or graph
// operation kind is added or reordered: their tags are the variant indices).
inline constexpr std::uint8_t kSerialFormat = 5;

enum class SerialKind : std::uint8_t { ModelSpec = 1, FitResult = 2, BatchResult = 3 };

// What a FitResult owns, apart from its borrow flag.
struct FitRecord {
  SampleResult result;
  Graph graph;
  std::vector<std::string> likelihood_names;
  SamplerKind sampler = SamplerKind::Nuts;
};

std::string encode_model_spec(const ModelSpec& spec);
std::string encode_fit(const SampleResult& result, const Graph& graph,
                       const std::vector<std::string>& likelihood_names, SamplerKind sampler);
std::string encode_batch_result(const BatchModelResult& result);

// The kind of a payload, after checking its format byte.
SerialKind serial_kind(std::string_view bytes);

ModelSpec decode_model_spec(std::string_view bytes);
FitRecord decode_fit(std::string_view bytes);
BatchModelResult decode_batch_result(std::string_view bytes);

}  // namespace vorpex
