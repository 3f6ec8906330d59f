// Tests of the pickle payloads: a decoded record encodes to the same bytes (so every field came
// back), and cut or changed bytes are refused with UserError or decode to a usable record; run
// under AddressSanitizer, the damaged inputs also show that decoding reads nothing out of bounds.
#include "serialize.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "autodiff.hpp"
#include "compile.hpp"
#include "errors.hpp"

namespace vorpex {
namespace {

ModelSpec regression_spec() {
  ModelSpec spec;
  spec.priors = {prior::HalfNormal{"tau", hyper::Fixed{1.0}},
                 prior::Normal{"alpha", hyper::Fixed{0.0}, hyper::FromParam{"tau"}, true},
                 prior::StudentT{"beta", 4.0, 0.0, 2.0},
                 prior::VectorNormal{"w", 2, hyper::Fixed{0.0}, hyper::FromParam{"tau"}, true},
                 prior::Uniform{"u", -1.0, 2.0},
                 prior::HalfNormal{"sigma", hyper::Fixed{1.0}}};
  spec.likelihoods = {LikelihoodSpec{
      "obs",
      sum(sum(sum(param_term("alpha"), param_times_data("beta", "x")), matrix_times_param("w", "X")),
          sum(indexed_term("w", "g"), indexed_term("w", "g", "x"))),
      hyper::FromParam{"sigma"}, "y"},
      // A family with a trial count per observation, whose node reads one more data column.
      LikelihoodSpec{"succ", sum(param_term("alpha"), param_times_data("beta", "x")),
                     hyper::Fixed{1.0}, "k", LikelihoodFamily::BinomialLogit, {}, "n"}};
  spec.data.vectors.insert_or_assign("y", {0.5, -1.0, 2.0});
  spec.data.vectors.insert_or_assign("k", {1.0, 0.0, 2.0});
  spec.data.vectors.insert_or_assign("n", {2.0, 1.0, 5.0});
  spec.data.vectors.insert_or_assign("x", {1.0, 2.0, -0.5});
  spec.data.vectors.insert_or_assign("g", {1.0, 0.0, 1.0});
  spec.data.matrices.insert_or_assign("X", BoundMatrix{{1.0, 0.5, -1.0, 0.2, 0.0, 1.0}, 3, 2});
  return spec;
}

DrawStats stats(int k) {
  return DrawStats{k % 3 == 0, k % 2 == 0, static_cast<std::uint32_t>(k % 4),
                   static_cast<std::uint32_t>(k), 0.1 * k, -2.0 * k, 3.5 - k};
}

std::string fit_payload() {
  const ModelSpec spec = regression_spec();
  const Graph graph = compile_model(spec, spec.data, EntryPoint::Sample).graph;
  SampleResult r;
  r.param_names = graph.param_names;
  for (int c = 0; c < 2; ++c) {
    r.samples.emplace_back();
    r.stats.emplace_back();
    for (int d = 0; d < 3; ++d) {
      std::vector<double> draw(graph.n_params);
      for (std::size_t j = 0; j < draw.size(); ++j) draw[j] = 0.25 + c - d + 0.5 * static_cast<double>(j);
      r.samples.back().push_back(draw);
      r.stats.back().push_back(stats(3 * c + d));
    }
    r.accept_rates.push_back(0.8 + 0.01 * c);
    r.step_sizes.push_back(0.3 - 0.1 * c);
    r.divergences.push_back(static_cast<std::uint64_t>(c));
  }
  return encode_fit(r, graph, {"obs", "succ"}, SamplerKind::Hmc);
}

std::string batch_payload() {
  BatchModelResult r;
  r.param_names = {"mu", "sigma"};
  r.samples = {{0.1, 1.0}, {0.2, 1.5}, {-0.3, 0.7}};
  r.stats = {stats(1), stats(2), stats(3)};
  r.accept_rate = 0.85;
  r.divergences = 4;
  return encode_batch_result(r);
}

struct Case {
  const char* name;
  std::function<std::string()> payload;
  std::function<std::string(std::string_view)> reencode;  // decode, then encode again
};

std::vector<Case> cases() {
  return {
      {"spec", [] { return encode_model_spec(regression_spec()); },
       [](std::string_view b) { return encode_model_spec(decode_model_spec(b)); }},
      {"fit", fit_payload,
       [](std::string_view b) {
         FitRecord f = decode_fit(b);
         return encode_fit(f.result, f.graph, f.likelihood_names, f.sampler);
       }},
      {"batch", batch_payload,
       [](std::string_view b) { return encode_batch_result(decode_batch_result(b)); }},
  };
}

TEST(Serialize, DecodedRecordsEncodeToTheSameBytes) {
  for (const Case& c : cases()) {
    const std::string bytes = c.payload();
    EXPECT_EQ(c.reencode(bytes), bytes) << c.name;
  }
  // The decoded ModelSpec compiles to the same graph as the original.
  const ModelSpec spec = decode_model_spec(encode_model_spec(regression_spec()));
  const Graph g = compile_model(spec, spec.data, EntryPoint::Sample).graph;
  EXPECT_EQ(g.param_names, (std::vector<std::string>{"tau", "alpha", "beta", "w[0]", "w[1]", "u",
                                                     "sigma"}));
}

// A non-centred coordinate reads the constrained values of earlier coordinates; a stored graph
// that makes one read itself or a later one would map draws with values not yet computed.
TEST(Serialize, NoncentredCoordinateReadingForwardIsRefused) {
  FitRecord f = decode_fit(fit_payload());
  ASSERT_EQ(f.graph.transforms[1].kind, TransformKind::Affine);  // alpha = tau * z
  EXPECT_EQ(f.graph.transforms[1].scale_coord, 0u);
  f.graph.transforms[1].scale_coord = 1;
  const std::string bad = encode_fit(f.result, f.graph, f.likelihood_names, f.sampler);
  try {
    decode_fit(bad);
    ADD_FAILURE() << "a forward-reading transform was accepted";
  } catch (const UserError& e) {
    EXPECT_NE(std::string(e.what()).find("non-centred coordinate"), std::string::npos) << e.what();
  }
}

TEST(Serialize, EveryCutIsRefused) {
  for (const Case& c : cases()) {
    const std::string bytes = c.payload();
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_THROW(c.reencode(std::string_view(bytes).substr(0, n)), UserError)
          << c.name << " cut at " << n;
    }
  }
}

TEST(Serialize, ChangedBytesAreRefusedOrDecodeToAUsableRecord) {
  std::mt19937 gen(5);
  for (const Case& c : cases()) {
    const std::string good = c.payload();
    int refused = 0;
    for (int trial = 0; trial < 3000; ++trial) {
      std::string bad = good;
      const int flips = 1 + trial % 3;
      for (int f = 0; f < flips; ++f) {
        bad[2 + gen() % (bad.size() - 2)] = static_cast<char>(gen() % 256);
      }
      try {
        c.reencode(bad);
      } catch (const UserError&) {
        ++refused;
      }
    }
    EXPECT_GT(refused, 0) << c.name;
  }
}

TEST(Serialize, ManyChainsOfNoDrawsAreRefusedBeforeAllocating) {
  // A fit of chains without draws has no draw block to bound the chain count, so a damaged count
  // must be checked on its own before anything is reserved for the chains.
  const ModelSpec spec = regression_spec();
  const Graph graph = compile_model(spec, spec.data, EntryPoint::Sample).graph;
  auto encode = [&](int chains) {
    SampleResult r;
    r.param_names = graph.param_names;
    r.samples.assign(static_cast<std::size_t>(chains), {});
    r.stats.assign(static_cast<std::size_t>(chains), {});
    r.accept_rates.assign(static_cast<std::size_t>(chains), 0.8);
    r.step_sizes.assign(static_cast<std::size_t>(chains), 0.3);
    r.divergences.assign(static_cast<std::size_t>(chains), 0);
    return encode_fit(r, graph, {"obs", "succ"}, SamplerKind::Nuts);
  };
  const std::string one = encode(1);
  const std::string two = encode(2);
  EXPECT_EQ(decode_fit(two).result.samples.size(), 2u);
  // The chain count is the first byte where the two encodings differ: make it 2^62.
  std::size_t at = 0;
  while (one[at] == two[at]) ++at;
  const std::string huge = one.substr(0, at) + "\x80\x80\x80\x80\x80\x80\x80\x80\x40" +
                           one.substr(at + 1);
  EXPECT_THROW(decode_fit(huge), UserError);
}

TEST(Serialize, HeaderAndLengthChecks) {
  const std::string spec = encode_model_spec(regression_spec());
  std::string other_format = spec;
  other_format[0] = static_cast<char>(kSerialFormat + 1);
  std::string other_kind = spec;
  other_kind[1] = static_cast<char>(SerialKind::FitResult);
  const std::string huge_count = spec.substr(0, 2) + "\xff\xff\xff\xff\xff\xff\xff\xff\x7f";
  for (const std::string& bad : {std::string(), spec.substr(0, 1), other_format, spec + '\0',
                                 huge_count}) {
    EXPECT_THROW(decode_model_spec(bad), UserError);
  }
  EXPECT_THROW(decode_fit(other_kind), UserError);  // a fit tag over ModelSpec bytes
  EXPECT_THROW(decode_batch_result(spec), UserError);
  EXPECT_EQ(serial_kind(spec), SerialKind::ModelSpec);
}

}  // namespace
}  // namespace vorpex
