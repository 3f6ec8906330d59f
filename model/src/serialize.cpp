// Encoding and decoding of model specs and sampling results (layout in serialize.hpp).
#include "serialize.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "autodiff.hpp"
#include "errors.hpp"

namespace vorpex {

namespace {

// Every decoding failure goes through here, so each bad input surfaces as a UserError with the
// same prefix and never leaves a partly built object behind.
[[noreturn]] void corrupt(const std::string& what) {
  throw UserError("cannot unpickle vorpex data: " + what);
}

// Accumulates one record in a byte string. The constructor writes the two header bytes, format and
// then kind, which serial_kind reads back as bytes[0] and bytes[1]; everything a put adds follows
// them.
class Writer {
 public:
  explicit Writer(SerialKind kind) {
    u8(kSerialFormat);
    u8(static_cast<std::uint8_t>(kind));
  }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  // Unsigned base-128, low seven bits first, high bit set on every byte but the last. For example,
  // 300 becomes 0xAC (300 & 0x7f = 44, plus 0x80) and then 0x02 (300 >> 7). Values below 128 take
  // one byte and a full 64-bit value takes ten.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
  }
  void f64(double v) {
    // The double's IEEE bits are written low byte first whatever the host's byte order, so the
    // bytes do not depend on the machine.
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i, bits >>= 8) u8(static_cast<std::uint8_t>(bits & 0xff));
  }
  void f64s(const double* p, std::size_t n) {
    // On a little-endian host the in-memory layout already equals what f64 writes value by value,
    // so one append gives identical bytes.
    if constexpr (std::endian::native == std::endian::little) {
      out_.append(reinterpret_cast<const char*>(p), n * sizeof(double));
    } else {
      for (std::size_t i = 0; i < n; ++i) f64(p[i]);
    }
  }
  // Length-prefixed, with no terminator, so strings holding zero bytes round-trip.
  void bytes(const std::string& s) {
    varint(s.size());
    out_.append(s);
  }
  // Moves the buffer out; the Writer is spent after this.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads one record from a view it does not own, so the caller's bytes must outlive the Reader.
// Every read checks the bytes left and throws through corrupt, never reading past the end.
class Reader {
 public:
  // serial_kind has already thrown on short data or a foreign format byte, so only the kind needs
  // comparing here; reading starts after the two header bytes.
  Reader(std::string_view bytes, SerialKind kind) : data_(bytes) {
    if (serial_kind(bytes) != kind) corrupt("the data holds another kind of object");
    pos_ = 2;
  }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    // At shift 63 only one bit of the result is left, so any byte above 1 would lose bits. Bytes 0
    // and 1 also have no continuation bit, so the loop always ends by the tenth byte.
    for (unsigned shift = 0;; shift += 7) {
      const std::uint8_t b = u8();
      if (shift == 63 && b > 1) corrupt("an integer does not fit in 64 bits");
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  // A length whose elements take at least `min_bytes` each: refused before anything is
  // allocated when the bytes left cannot hold it.
  std::size_t count(std::size_t min_bytes) {
    // Dividing instead of multiplying n by min_bytes avoids overflow. For example, with 20 bytes
    // left and min_bytes 8, at most 2 elements are accepted. min_bytes must not be zero.
    const std::uint64_t n = varint();
    if (n > remaining() / min_bytes) corrupt("a length exceeds the data");
    return static_cast<std::size_t>(n);
  }
  double f64() {
    need(8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      // Assembles the bits low byte first, mirroring Writer::f64.
      bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    }
    pos_ += 8;
    return std::bit_cast<double>(bits);
  }
  void f64s(double* p, std::size_t n) {
    // Checked before writing into p, so the caller may size p from an unchecked count only if that
    // count came through count(sizeof(double)) or this check. n * 8 cannot overflow after it.
    if (n > remaining() / sizeof(double)) corrupt("a length exceeds the data");
    if constexpr (std::endian::native == std::endian::little) {
      // The n > 0 guard keeps memcpy away from the null data pointer an empty vector may have.
      if (n > 0) std::memcpy(p, data_.data() + pos_, n * sizeof(double));
      pos_ += n * sizeof(double);
    } else {
      for (std::size_t i = 0; i < n; ++i) p[i] = f64();
    }
  }
  std::string bytes() {
    // count(1) guarantees n bytes remain, so substr takes exactly n and pos_ stays within the
    // data.
    const std::size_t n = count(1);
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  void finish() const {
    // A decode that stops early on valid-looking data is refused, so every byte must belong to the
    // record.
    if (pos_ != data_.size()) corrupt("trailing bytes after the record");
  }

 private:
  void need(std::size_t n) const {
    if (n > remaining()) corrupt("the data ends early");
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Members of each record kind, in stored order. The same list drives writing and reading.
#define VORPEX_FIELDS(T, ...)                                  \
  template <class F>                                           \
  void fields(T& o, F&& f) {                                   \
    f(__VA_ARGS__);                                            \
  }                                                            \
  template <class F>                                           \
  void fields(const T& o, F&& f) {                             \
    f(__VA_ARGS__);                                            \
  }

// Each list fixes the stored order of that record's members, and both writing and reading go
// through it. Reordering, adding or removing a member changes the byte layout of every record of
// that type.
VORPEX_FIELDS(hyper::Fixed, o.value)
VORPEX_FIELDS(hyper::FromParam, o.name)
VORPEX_FIELDS(prior::Normal, o.name, o.mu, o.sigma, o.noncentered)
VORPEX_FIELDS(prior::HalfNormal, o.name, o.sigma)
VORPEX_FIELDS(prior::StudentT, o.name, o.nu, o.mu, o.sigma)
VORPEX_FIELDS(prior::Uniform, o.name, o.lower, o.upper)
VORPEX_FIELDS(prior::Bernoulli, o.name, o.p)
VORPEX_FIELDS(prior::Poisson, o.name, o.lam)
VORPEX_FIELDS(prior::Gamma, o.name, o.alpha, o.beta)
VORPEX_FIELDS(prior::Beta, o.name, o.alpha, o.beta)
VORPEX_FIELDS(prior::VectorNormal, o.name, o.n, o.mu, o.sigma, o.noncentered)
VORPEX_FIELDS(prior::Flat, o.name)
VORPEX_FIELDS(prior::HalfFlat, o.name)
VORPEX_FIELDS(prior::HalfCauchy, o.name, o.sigma)
VORPEX_FIELDS(prior::HalfStudentT, o.name, o.nu, o.sigma)
VORPEX_FIELDS(prior::Cauchy, o.name, o.mu, o.sigma)
VORPEX_FIELDS(prior::Exponential, o.name, o.rate)
VORPEX_FIELDS(prior::Lognormal, o.name, o.mu, o.sigma)
VORPEX_FIELDS(prior::InverseGamma, o.name, o.alpha, o.beta)
VORPEX_FIELDS(prior::Laplace, o.name, o.mu, o.scale)
VORPEX_FIELDS(op::Param, o.index)
VORPEX_FIELDS(op::Constant, o.value)
VORPEX_FIELDS(op::Data, o.column)
VORPEX_FIELDS(op::Add, o.a, o.b)
VORPEX_FIELDS(op::Mul, o.a, o.b)
VORPEX_FIELDS(op::Sub, o.a, o.b)
VORPEX_FIELDS(op::Div, o.a, o.b)
VORPEX_FIELDS(op::Neg, o.a)
VORPEX_FIELDS(op::Exp, o.a)
VORPEX_FIELDS(op::Log, o.a)
VORPEX_FIELDS(op::Sigmoid, o.a)
VORPEX_FIELDS(op::Square, o.a)
VORPEX_FIELDS(op::ScalarMulData, o.s, o.v)
VORPEX_FIELDS(op::VectorAdd, o.a, o.b)
VORPEX_FIELDS(op::ScalarBroadcastAdd, o.s, o.v)
VORPEX_FIELDS(op::ScalarBroadcast, o.s, o.rows)
VORPEX_FIELDS(op::NormalLogp, o.x, o.mu, o.sigma)
VORPEX_FIELDS(op::NormalObsLogp, o.mu, o.sigma, o.obs)
VORPEX_FIELDS(op::HalfNormalLogp, o.x, o.sigma)
VORPEX_FIELDS(op::StudentTLogp, o.x, o.nu, o.mu, o.sigma)
VORPEX_FIELDS(op::UniformLogp, o.x, o.lo, o.hi)
VORPEX_FIELDS(op::BernoulliLogp, o.x, o.p)
VORPEX_FIELDS(op::PoissonLogp, o.k, o.lambda)
VORPEX_FIELDS(op::GammaLogp, o.x, o.alpha, o.beta)
VORPEX_FIELDS(op::BetaLogp, o.x, o.alpha, o.beta)
VORPEX_FIELDS(op::FusedLinearMu, o.intercept, o.coefs, o.cols)
VORPEX_FIELDS(op::MatVecMul, o.matrix, o.start, o.count, o.intercept, o.transform)
VORPEX_FIELDS(op::VectorNormalLogp, o.start, o.count, o.mu, o.sigma)
VORPEX_FIELDS(op::VectorHalfNormalLogp, o.start, o.count, o.sigma)
VORPEX_FIELDS(op::VectorStudentTLogp, o.start, o.count, o.nu, o.mu, o.sigma)
VORPEX_FIELDS(op::VectorGammaLogp, o.start, o.count, o.alpha, o.beta)
VORPEX_FIELDS(op::VectorBetaLogp, o.start, o.count, o.alpha, o.beta)
VORPEX_FIELDS(op::VectorUniformLogp, o.start, o.count, o.lo, o.hi)
VORPEX_FIELDS(op::ObsLogp, o.family, o.mean, o.params, o.obs, o.trials)
VORPEX_FIELDS(op::VectorNormalHyperLogp, o.start, o.count, o.mu, o.sigma)
VORPEX_FIELDS(op::IndexGather, o.index, o.start, o.count, o.column, o.transform, o.base, o.loc,
              o.scale)
VORPEX_FIELDS(op::FlatLogp, o.x)
VORPEX_FIELDS(op::HalfFlatLogp, o.x)
VORPEX_FIELDS(op::HalfCauchyLogp, o.x, o.sigma)
VORPEX_FIELDS(op::HalfStudentTLogp, o.x, o.nu, o.sigma)
VORPEX_FIELDS(op::VectorFlatLogp, o.start, o.count)
VORPEX_FIELDS(op::VectorHalfFlatLogp, o.start, o.count)
VORPEX_FIELDS(op::VectorHalfCauchyLogp, o.start, o.count, o.sigma)
VORPEX_FIELDS(op::VectorHalfStudentTLogp, o.start, o.count, o.nu, o.sigma)
VORPEX_FIELDS(op::CauchyLogp, o.x, o.mu, o.sigma)
VORPEX_FIELDS(op::ExponentialLogp, o.x, o.rate)
VORPEX_FIELDS(op::LognormalLogp, o.x, o.mu, o.sigma)
VORPEX_FIELDS(op::InverseGammaLogp, o.x, o.alpha, o.beta)
VORPEX_FIELDS(op::LaplaceLogp, o.x, o.mu, o.scale)
VORPEX_FIELDS(op::VectorCauchyLogp, o.start, o.count, o.mu, o.sigma)
VORPEX_FIELDS(op::VectorExponentialLogp, o.start, o.count, o.rate)
VORPEX_FIELDS(op::VectorLognormalLogp, o.start, o.count, o.mu, o.sigma)
VORPEX_FIELDS(op::VectorInverseGammaLogp, o.start, o.count, o.alpha, o.beta)
VORPEX_FIELDS(op::VectorLaplaceLogp, o.start, o.count, o.mu, o.scale)
VORPEX_FIELDS(op::Block, o.start, o.count, o.transform, o.loc, o.scale)
VORPEX_FIELDS(op::Unary, o.fn, o.a)
VORPEX_FIELDS(op::Binary, o.fn, o.a, o.b)
VORPEX_FIELDS(op::Power, o.a, o.exponent)
VORPEX_FIELDS(op::Compare, o.op, o.a, o.b)
VORPEX_FIELDS(op::Where, o.cond, o.then, o.otherwise)
VORPEX_FIELDS(op::SumAll, o.a)
VORPEX_FIELDS(op::ColumnPriorLogp, o.family, o.x, o.params)
VORPEX_FIELDS(op::Gather, o.src, o.index)
VORPEX_FIELDS(Transform, o.kind, o.lo, o.hi, o.loc_coord, o.scale_coord)
VORPEX_FIELDS(DrawStats, o.divergent, o.accepted, o.tree_depth, o.n_steps, o.accept_stat, o.energy, o.lp)

#undef VORPEX_FIELDS

// A tag change here must come with a new kSerialFormat.
// New operations are appended, so the tags of older data stay valid.
static_assert(std::variant_size_v<Op> == 63);
// A variant alternative's tag is its index, so these counts pin the prior and hyperparameter
// alternatives that the tags written below refer to.
static_assert(std::variant_size_v<PriorSpec> == 18);
// Hyper's third alternative, FromExpr, has no field list above; it is written and read by the
// dedicated overloads further down.
static_assert(std::variant_size_v<Hyper> == 3);

// --- writing ---------------------------------------------------------------------------------

template <class T>
  requires std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
void put(Writer& w, T v) {
  // bool is excluded from this overload because std::is_unsigned_v<bool> is true; flags go through
  // the one-byte overload instead.
  w.varint(v);
}
void put(Writer& w, bool v) { w.u8(v ? 1 : 0); }
void put(Writer& w, double v) { w.f64(v); }
void put(Writer& w, const std::string& v) { w.bytes(v); }
// These non-template overloads are preferred over the generic enum template below for these two
// types; all three write one byte.
void put(Writer& w, TransformKind v) { w.u8(static_cast<std::uint8_t>(v)); }
void put(Writer& w, LikelihoodFamily v) { w.u8(static_cast<std::uint8_t>(v)); }
template <class E>
  requires std::is_enum_v<E>
void put(Writer& w, E v) {
  w.u8(static_cast<std::uint8_t>(v));
}
// Declared ahead so the templates below, whose element and field types recurse into each other,
// find every overload by ordinary lookup.
void put(Writer& w, const Transform& t);
void put(Writer& w, const DrawStats& s);
template <class T>
void put(Writer& w, const std::optional<T>& v);
template <class T>
void put(Writer& w, const std::vector<T>& v);
template <class... Ts>
void put(Writer& w, const std::variant<Ts...>& v);

template <class T>
void put_fields(Writer& w, const T& record) {
  // Writes the fields in list order with no tag or count of their own, so the reader must know the
  // record's type from context.
  fields(record, [&](const auto&... f) { (put(w, f), ...); });
}
void put(Writer& w, const MuExpr& e);
// A FromExpr hyperparameter is stored as its expression alone; its variant tag has already been
// written by the variant overload.
void put_fields(Writer& w, const hyper::FromExpr& h) { put(w, *h.expr); }
void put(Writer& w, const Transform& t) { put_fields(w, t); }
void put(Writer& w, const DrawStats& s) { put_fields(w, s); }

template <class T>
void put(Writer& w, const std::optional<T>& v) {
  // One flag byte, followed by the value only when it is present.
  put(w, v.has_value());
  if (v) put(w, *v);
}
template <class T>
void put(Writer& w, const std::vector<T>& v) {
  // A count and then the elements; doubles go out as one raw block of 8 bytes each, which Reader's
  // vector of doubles reads back in one step.
  w.varint(v.size());
  if constexpr (std::is_same_v<T, double>) {
    w.f64s(v.data(), v.size());
  } else {
    for (const T& x : v) put(w, x);
  }
}
template <class... Ts>
void put(Writer& w, const std::variant<Ts...>& v) {
  // The variant's index serves as its tag, so the alternative order in each variant is part of the
  // format.
  w.varint(v.index());
  std::visit([&](const auto& alt) { put_fields(w, alt); }, v);
}

void put(Writer& w, const MuExpr& e) {
  // The tag is the node's variant index, and children follow in preorder. get_mu_expr hard-codes
  // the same numbers, which the static_asserts after it partly tie to this variant. Writing has no
  // depth limit; reading refuses nesting past kMaxMuExprDepth.
  w.varint(e.node.index());
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, mu::Sum>) {
          put(w, *n.left);
          put(w, *n.right);
        } else if constexpr (std::is_same_v<T, mu::ParamTerm>) {
          put(w, n.param);
        } else if constexpr (std::is_same_v<T, mu::ParamTimesData>) {
          put(w, n.param);
          // For each term the order here, parameter before data key, must match the reads in
          // get_mu_expr's case for the same tag.
          put(w, n.data_key);
        } else if constexpr (std::is_same_v<T, mu::IndexedTerm>) {
          put(w, n.param);
          put(w, n.index_key);
          put(w, n.data_key);
        } else if constexpr (std::is_same_v<T, mu::MatrixTimesParam>) {
          put(w, n.param);
          put(w, n.matrix_key);
        } else if constexpr (std::is_same_v<T, mu::Constant>) {
          put(w, n.value);
        } else if constexpr (std::is_same_v<T, mu::DataColumn>) {
          put(w, n.key);
        } else if constexpr (std::is_same_v<T, mu::VectorTerm>) {
          put(w, n.param);
        } else if constexpr (std::is_same_v<T, mu::Unary>) {
          // The function enumerator goes in one byte, checked against UnaryFn::Tanh on reading.
          w.u8(static_cast<std::uint8_t>(n.fn));
          put(w, *n.a);
        } else if constexpr (std::is_same_v<T, mu::Binary>) {
          w.u8(static_cast<std::uint8_t>(n.fn));
          put(w, *n.a);
          put(w, *n.b);
        } else if constexpr (std::is_same_v<T, mu::Power>) {
          put(w, *n.a);
          put(w, n.exponent);
        } else if constexpr (std::is_same_v<T, mu::Compare>) {
          w.u8(static_cast<std::uint8_t>(n.op));
          put(w, *n.lhs);
          put(w, *n.rhs);
        } else if constexpr (std::is_same_v<T, mu::Where>) {
          put(w, *n.cond);
          put(w, *n.then);
          put(w, *n.otherwise);
        } else if constexpr (std::is_same_v<T, mu::SumAll>) {
          put(w, *n.a);
        } else {
          static_assert(std::is_same_v<T, mu::Gather>);
          put(w, *n.src);
          put(w, n.index_key);
        }
      },
      e.node);
}

void put(Writer& w, const BoundData& d) {
  // Vectors, then matrices, each as a count followed by keyed entries; get_bound_data reads the
  // same order and keeps the last entry for a repeated key.
  w.varint(d.vectors.size());
  for (const auto& [key, values] : d.vectors) {
    put(w, key);
    put(w, values);
  }
  w.varint(d.matrices.size());
  for (const auto& [key, m] : d.matrices) {
    put(w, key);
    put(w, m.nrows);
    put(w, m.ncols);
    put(w, m.values);
  }
}

void put(Writer& w, const Graph& g) {
  w.varint(g.nodes.size());
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    // Ids are not stored; the reader gives each node its position as its id, so a node whose id
    // differs from its position would not round-trip.
    if (g.nodes[i].id != i) internal_error("graph node " + std::to_string(i) + " has another id");
    put(w, g.nodes[i].op);
    put(w, g.nodes[i].name);
  }
  put(w, g.data);
  put(w, g.obs_data);
  w.varint(g.matrices.size());
  for (const MatrixData& m : g.matrices) {
    put(w, m.nrows);
    put(w, m.ncols);
    put(w, m.data);
  }
  put(w, g.param_names);
  put(w, g.transforms);
  put(w, g.logp_terms);
  // Sorted, so equal graphs give equal bytes whatever the hash map's order.
  std::vector<std::pair<std::string, NodeId>> names(g.name_index.begin(), g.name_index.end());
  std::sort(names.begin(), names.end());
  w.varint(names.size());
  for (const auto& [name, id] : names) {
    put(w, name);
    put(w, id);
  }
  // Written last; get_graph checks it against the parameter-name and transform counts.
  put(w, g.n_params);
}

// Draws as one block of rows of `width` values each.
void put_rows(Writer& w, const std::vector<std::vector<double>>& rows, std::size_t width) {
  // No row count is written here; the caller writes it. The width check lets the reader take every
  // row at one known size.
  for (const auto& row : rows) {
    if (row.size() != width) internal_error("a stored draw does not have one value per name");
    w.f64s(row.data(), row.size());
  }
}

// --- reading ---------------------------------------------------------------------------------

template <class T>
  requires std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
void get(Reader& r, T& v) {
  const std::uint64_t x = r.varint();
  // Guards stored integers narrower than 64 bits. For example, a 2^32 read into a std::uint32_t is
  // refused rather than truncated.
  if (x > std::numeric_limits<T>::max()) corrupt("an integer is out of range");
  v = static_cast<T>(x);
}
void get(Reader& r, bool& v) {
  const std::uint8_t b = r.u8();
  // Only 0 and 1 are accepted, so the encoding of a flag is unique.
  if (b > 1) corrupt("a flag is neither 0 nor 1");
  v = b == 1;
}
void get(Reader& r, double& v) { v = r.f64(); }
void get(Reader& r, std::string& v) { v = r.bytes(); }
void get(Reader& r, LikelihoodFamily& v) {
  const std::uint8_t k = r.u8();
  // Any byte above BetaLogit is refused before the cast, so no out-of-range enumerator value is
  // created.
  if (k > static_cast<std::uint8_t>(LikelihoodFamily::BetaLogit)) {
    corrupt("unknown likelihood family");
  }
  v = static_cast<LikelihoodFamily>(k);
}
// An enumerator stored as one byte, refused past `last`.
template <class E>
void get_enum(Reader& r, E& v, E last, const char* what) {
  // Shared check for the one-byte enums: anything past `last` is refused, with `what` naming the
  // kind in the message.
  const std::uint8_t k = r.u8();
  if (k > static_cast<std::uint8_t>(last)) corrupt(std::string("unknown ") + what);
  v = static_cast<E>(k);
}
void get(Reader& r, UnaryFn& v) { get_enum(r, v, UnaryFn::Tanh, "function"); }
void get(Reader& r, BinaryFn& v) { get_enum(r, v, BinaryFn::Div, "operator"); }
void get(Reader& r, CompareOp& v) { get_enum(r, v, CompareOp::Ge, "comparison"); }
void get(Reader& r, PriorFamily& v) {
  // The last valid prior family is derived from kPriorFamilyCount.
  get_enum(r, v, static_cast<PriorFamily>(kPriorFamilyCount - 1), "prior family");
}
void get(Reader& r, TransformKind& v) {
  const std::uint8_t k = r.u8();
  if (k > static_cast<std::uint8_t>(TransformKind::Affine)) corrupt("unknown transform kind");
  v = static_cast<TransformKind>(k);
}
void get(Reader& r, Transform& t);
void get(Reader& r, DrawStats& s);
template <class T>
void get(Reader& r, std::optional<T>& v);
template <class T>
void get(Reader& r, std::vector<T>& v);
template <class... Ts>
void get(Reader& r, std::variant<Ts...>& v);

template <class T>
void get_fields(Reader& r, T& record) {
  fields(record, [&](auto&... f) { (get(r, f), ...); });
}
void get(Reader& r, Transform& t) { get_fields(r, t); }
void get(Reader& r, DrawStats& s) { get_fields(r, s); }

template <class T>
void get(Reader& r, std::optional<T>& v) {
  bool present = false;
  get(r, present);
  // Reset first, so an absent value leaves the optional empty even if it held something before.
  v.reset();
  if (present) {
    T x{};
    get(r, x);
    v = std::move(x);
  }
}
template <class T>
void get(Reader& r, std::vector<T>& v) {
  if constexpr (std::is_same_v<T, double>) {
    // count bounds the length by the bytes left, so resize cannot be driven to a huge allocation
    // by one bad length.
    v.resize(r.count(sizeof(double)));
    r.f64s(v.data(), v.size());
  } else {
    // Non-double elements take at least one byte each, so count(1) bounds reserve by the bytes
    // left.
    const std::size_t n = r.count(1);  // every element takes at least one byte
    v.clear();
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      T x{};
      get(r, x);
      v.push_back(std::move(x));
    }
  }
}

template <class T>
T get_record(Reader& r) {
  // Requires a default-constructible record; its fields are then overwritten in stored order.
  T x{};
  get_fields(r, x);
  return x;
}
MuExpr get_mu_expr(Reader& r, std::size_t depth);
template <>
hyper::FromExpr get_record<hyper::FromExpr>(Reader& r) {
  // The top of a hyperparameter's expression starts at depth 1, as a likelihood mean does.
  return hyper::FromExpr{Box<MuExpr>(get_mu_expr(r, 1))};
}

template <class V, std::size_t... I>
void get_alternative(Reader& r, std::size_t tag, V& out, std::index_sequence<I...>) {
  // The fold visits indices in order and stops at the first match, building that alternative from
  // its own fields. A tag at or past the variant's size matches nothing.
  const bool found =
      ((tag == I
            ? (out.template emplace<I>(get_record<std::variant_alternative_t<I, V>>(r)), true)
            : false) ||
       ...);
  if (!found) corrupt("unknown kind tag " + std::to_string(tag));
}
template <class... Ts>
void get(Reader& r, std::variant<Ts...>& v) {
  std::size_t tag = 0;
  get(r, tag);
  get_alternative(r, tag, v, std::index_sequence_for<Ts...>{});
}

// The tags here are written by hand and must equal the MuExpr::node indices that put writes. Each
// child is read into a named local before the builder runs, because the order in which a call's
// arguments are evaluated is unspecified and the children must be read in stream order.
MuExpr get_mu_expr(Reader& r, std::size_t depth) {
  // Copying, freeing and compiling a mean recurse per level: keep the builder's bound.
  if (depth > kMaxMuExprDepth) corrupt("a mean expression is nested too deep");
  std::size_t tag = 0;
  get(r, tag);
  std::string a, b;
  switch (tag) {
    case 0:
      get(r, a);
      get(r, b);
      // Tag 0 reads the parameter before the data key, matching the writer.
      return param_times_data(std::move(a), std::move(b));
    case 1: {
      MuExpr left = get_mu_expr(r, depth + 1);
      MuExpr right = get_mu_expr(r, depth + 1);
      return sum(std::move(left), std::move(right));
    }
    case 2:
      get(r, a);
      return param_term(std::move(a));
    case 3:
      get(r, a);
      get(r, b);
      return matrix_times_param(std::move(a), std::move(b));
    case 4: {
      std::optional<std::string> data_key;
      get(r, a);
      get(r, b);
      get(r, data_key);
      // The optional data key comes last, after the parameter and index key, as the writer puts
      // it.
      return indexed_term(std::move(a), std::move(b), std::move(data_key));
    }
    case 5: {
      double v = 0.0;
      get(r, v);
      return constant(v);
    }
    case 6:
      get(r, a);
      return data_column(std::move(a));
    case 7:
      get(r, a);
      return vector_term(std::move(a));
    case 8: {
      const std::uint8_t fn = r.u8();
      // Enumerator bytes are checked here by hand rather than through get_enum, with the same
      // bounds.
      if (fn > static_cast<std::uint8_t>(UnaryFn::Tanh)) corrupt("unknown function tag");
      return unary(static_cast<UnaryFn>(fn), get_mu_expr(r, depth + 1));
    }
    case 9: {
      const std::uint8_t fn = r.u8();
      if (fn > static_cast<std::uint8_t>(BinaryFn::Div)) corrupt("unknown operator tag");
      MuExpr x = get_mu_expr(r, depth + 1);
      MuExpr y = get_mu_expr(r, depth + 1);
      return binary(static_cast<BinaryFn>(fn), std::move(x), std::move(y));
    }
    case 10: {
      MuExpr x = get_mu_expr(r, depth + 1);
      double k = 0.0;
      get(r, k);
      // The exponent follows its base, matching the writer's order.
      return power(std::move(x), k);
    }
    case 11: {
      const std::uint8_t op = r.u8();
      if (op > static_cast<std::uint8_t>(CompareOp::Ge)) corrupt("unknown comparison tag");
      MuExpr x = get_mu_expr(r, depth + 1);
      MuExpr y = get_mu_expr(r, depth + 1);
      return compare(static_cast<CompareOp>(op), std::move(x), std::move(y));
    }
    case 12: {
      MuExpr c = get_mu_expr(r, depth + 1);
      MuExpr t = get_mu_expr(r, depth + 1);
      MuExpr f = get_mu_expr(r, depth + 1);
      return where(std::move(c), std::move(t), std::move(f));
    }
    case 13:
      return sum_all(get_mu_expr(r, depth + 1));
    case 14: {
      MuExpr src = get_mu_expr(r, depth + 1);
      get(r, a);
      return gather(std::move(src), std::move(a));
    }
    default:
      corrupt("unknown mean expression tag " + std::to_string(tag));
  }
}
// These asserts tie the alternative count and the first two tags to the cases above; the remaining
// tags rely on the case numbers matching the variant order.
static_assert(std::variant_size_v<decltype(MuExpr::node)> == 15);
static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(MuExpr::node)>,
                             mu::ParamTimesData>);
static_assert(std::is_same_v<std::variant_alternative_t<1, decltype(MuExpr::node)>, mu::Sum>);

// The number of values of an nrows × ncols matrix; refuses shapes whose product overflows.
std::size_t matrix_size(std::size_t nrows, std::size_t ncols) {
  // Divides instead of multiplying. For example, on a 64-bit size_t, nrows = 2^33 and ncols = 2^32
  // give a product past 2^64 and are refused.
  if (nrows != 0 && ncols > std::numeric_limits<std::size_t>::max() / nrows) {
    corrupt("a matrix shape overflows");
  }
  return nrows * ncols;
}

BoundData get_bound_data(Reader& r) {
  BoundData d;
  // Each vector entry takes at least a key-length byte and a value-count byte, hence the minimum
  // of 2.
  const std::size_t nv = r.count(2);
  for (std::size_t i = 0; i < nv; ++i) {
    std::string key;
    std::vector<double> values;
    get(r, key);
    get(r, values);
    // A key that repeats replaces the earlier entry.
    d.vectors.insert_or_assign(key, std::move(values));
  }
  // Each matrix entry takes at least four bytes: key length, rows, columns and value count.
  const std::size_t nm = r.count(4);
  for (std::size_t i = 0; i < nm; ++i) {
    std::string key;
    BoundMatrix m;
    get(r, key);
    get(r, m.nrows);
    get(r, m.ncols);
    get(r, m.values);
    // The value count must equal rows times columns, so later code can index the matrix by shape.
    if (m.values.size() != matrix_size(m.nrows, m.ncols)) corrupt("a matrix has the wrong size");
    d.matrices.insert_or_assign(key, std::move(m));
  }
  return d;
}

Graph get_graph(Reader& r) {
  Graph g;
  // Each node takes at least three bytes, which bounds reserve by the bytes left.
  const std::size_t nn = r.count(3);
  g.nodes.reserve(nn);
  for (std::size_t i = 0; i < nn; ++i) {
    // The id comes from the position, matching the writer's requirement that ids equal positions.
    Node node{op::Param{0}, std::nullopt, i};
    get(r, node.op);
    get(r, node.name);
    g.nodes.push_back(std::move(node));
  }
  get(r, g.data);
  get(r, g.obs_data);
  const std::size_t nm = r.count(3);
  for (std::size_t i = 0; i < nm; ++i) {
    MatrixData m;
    get(r, m.nrows);
    get(r, m.ncols);
    get(r, m.data);
    if (m.data.size() != matrix_size(m.nrows, m.ncols)) corrupt("a matrix has the wrong size");
    g.matrices.push_back(std::move(m));
  }
  get(r, g.param_names);
  get(r, g.transforms);
  get(r, g.logp_terms);
  // Each name entry holds at least a length byte and an id byte.
  const std::size_t names = r.count(2);
  for (std::size_t i = 0; i < names; ++i) {
    std::string name;
    NodeId id = 0;
    get(r, name);
    get(r, id);
    // Refuses a name that points past the node list.
    if (id >= nn) corrupt("a node name refers to no node");
    g.name_index.insert_or_assign(std::move(name), id);
  }
  get(r, g.n_params);
  // Each coordinate needs exactly one name and one transform.
  if (g.param_names.size() != g.n_params || g.transforms.size() != g.n_params) {
    corrupt("the model graph's coordinate lists disagree");
  }
  // A non-centred coordinate reads the constrained values of earlier coordinates only.
  for (std::size_t j = 0; j < g.transforms.size(); ++j) {
    // A coordinate may read only the constrained values of coordinates before it, so it can be
    // constrained in one forward pass over the coordinates.
    if (!reads_only_earlier(g.transforms[j], j)) {
      corrupt("a non-centred coordinate reads a coordinate that is not before it");
    }
  }
  // The evaluator checks every operand, column, matrix and coordinate block against the graph
  // as it lowers it; the predictive draws evaluate the graph through it.
  try {
    // Built only for its checks and then discarded; an InternalError it throws becomes a
    // corruption error naming what failed.
    Evaluator check(g, EvaluatorOptions{.sufficient_statistics = false});
  } catch (const InternalError& e) {
    corrupt(std::string("the model graph is inconsistent (") + e.what() + ")");
  }
  return g;
}

// `n_rows` rows of `width` values; the caller has checked n_rows against the bytes left.
std::vector<std::vector<double>> get_rows(Reader& r, std::size_t n_rows, std::size_t width) {
  // Allocates n_rows * width doubles at once, before any read, which is why the caller bounds
  // n_rows with check_block first.
  std::vector<std::vector<double>> rows(n_rows, std::vector<double>(width));
  for (auto& row : rows) r.f64s(row.data(), width);
  return rows;
}

// Refuses `a * b` rows of at least `row_bytes` bytes each when the bytes left cannot hold them
// (rows of zero width still count one byte, so an absurd row count is refused too).
void check_block(const Reader& r, std::size_t a, std::size_t b, std::size_t row_bytes) {
  // Rows of zero width count as one byte, so with width 0 a huge row count still fails the bound
  // instead of passing it.
  const std::size_t per_row = std::max<std::size_t>(row_bytes, 1);
  // Divides twice instead of multiplying. For example, with 1000 bytes left, 36-byte rows and a =
  // 2, b may be at most 1000 / 36 / 2 = 13.
  if (a != 0 && b > r.remaining() / per_row / a) corrupt("a length exceeds the data");
}

}  // namespace

// --- public ----------------------------------------------------------------------------------

SerialKind serial_kind(std::string_view bytes) {
  // Shared by Reader's constructor: validates the two-byte header and returns the kind, without
  // reading past it.
  if (bytes.size() < 2) corrupt("the data is too short");
  const auto format = static_cast<std::uint8_t>(bytes[0]);
  if (format != kSerialFormat) {
    corrupt("format " + std::to_string(format) + " is not the format of this vorpex (" +
            std::to_string(kSerialFormat) + ")");
  }
  const auto kind = static_cast<std::uint8_t>(bytes[1]);
  // Only kinds 1 to 3 are accepted.
  if (kind < 1 || kind > 3) corrupt("unknown object kind " + std::to_string(kind));
  return static_cast<SerialKind>(kind);
}

// Stores, in order: priors, likelihoods (a count, then each one's fields), bound data and
// deterministics. decode_model_spec reads exactly this order.
std::string encode_model_spec(const ModelSpec& spec) {
  Writer w(SerialKind::ModelSpec);
  put(w, spec.priors);
  w.varint(spec.likelihoods.size());
  for (const LikelihoodSpec& l : spec.likelihoods) {
    put(w, l.name);
    put(w, l.mu_expr);
    put(w, l.sigma);
    put(w, l.observed_key);
    put(w, l.family);
    put(w, l.params);
    put(w, l.trials_key);
  }
  put(w, spec.data);
  w.varint(spec.deterministics.size());
  for (const DeterministicSpec& d : spec.deterministics) {
    put(w, d.name);
    put(w, d.expr);
  }
  return w.take();
}

ModelSpec decode_model_spec(std::string_view bytes) {
  Reader r(bytes, SerialKind::ModelSpec);
  ModelSpec spec;
  get(r, spec.priors);
  // Each likelihood takes at least four bytes: name length, mean tag, sigma tag and key length.
  const std::size_t nl = r.count(4);
  for (std::size_t i = 0; i < nl; ++i) {
    std::string name, key;
    get(r, name);
    MuExpr mean = get_mu_expr(r, 1);
    Hyper sigma;
    get(r, sigma);
    get(r, key);
    LikelihoodFamily family{};
    get(r, family);
    std::vector<Hyper> params;
    get(r, params);
    // A normal likelihood carries no parameter list here; its scale is the separate sigma field.
    // Any other family must carry exactly likelihood_param_count entries.
    if (params.size() != (family == LikelihoodFamily::Normal ? 0 : likelihood_param_count(family))) {
      corrupt("a likelihood has the wrong number of parameters");
    }
    std::optional<std::string> trials_key;
    get(r, trials_key);
    // The trials key must be present for a family that reads trial counts and absent otherwise.
    if (trials_key.has_value() != likelihood_reads_trials(family)) {
      corrupt("a likelihood has a trials key exactly when its family reads trial counts");
    }
    spec.likelihoods.push_back(LikelihoodSpec{std::move(name), std::move(mean), std::move(sigma),
                                              std::move(key), family, std::move(params),
                                              std::move(trials_key)});
  }
  spec.data = get_bound_data(r);
  const std::size_t nd = r.count(2);
  for (std::size_t i = 0; i < nd; ++i) {
    std::string name;
    get(r, name);
    // Each deterministic is a name followed by its mean expression, read in that order.
    spec.deterministics.push_back(DeterministicSpec{std::move(name), get_mu_expr(r, 1)});
  }
  r.finish();
  return spec;
}

std::string encode_fit(const SampleResult& result, const Graph& graph,
                       const std::vector<std::string>& likelihood_names, SamplerKind sampler) {
  // The draw count comes from the first chain; the loop below requires every chain to have the
  // same length.
  const std::size_t chains = result.samples.size();
  const std::size_t draws = chains == 0 ? 0 : result.samples[0].size();
  const std::size_t width = result.param_names.size();
  if (result.accept_rates.size() != chains || result.step_sizes.size() != chains ||
      result.divergences.size() != chains || result.stats.size() != chains) {
    internal_error("a fit's per-chain lists do not have one entry per chain");
  }
  Writer w(SerialKind::FitResult);
  // Any sampler other than Nuts is stored as 1, which decode_fit reads back as Hmc.
  w.u8(sampler == SamplerKind::Nuts ? 0 : 1);
  put(w, likelihood_names);
  put(w, result.param_names);
  w.varint(chains);
  w.varint(draws);
  for (const auto& chain : result.samples) {
    if (chain.size() != draws) internal_error("the chains of a fit differ in length");
    put_rows(w, chain, width);
  }
  // Safe to write `chains` values because the per-chain sizes were checked at entry.
  w.f64s(result.accept_rates.data(), chains);
  w.f64s(result.step_sizes.data(), chains);
  for (std::uint64_t d : result.divergences) w.varint(d);
  for (const auto& chain : result.stats) {
    if (chain.size() != draws) internal_error("a chain has statistics for another draw count");
    for (const DrawStats& s : chain) put(w, s);
  }
  // The graph goes last, after the per-draw statistics.
  put(w, graph);
  return w.take();
}

FitRecord decode_fit(std::string_view bytes) {
  Reader r(bytes, SerialKind::FitResult);
  FitRecord fit;
  const std::uint8_t sampler = r.u8();
  if (sampler > 1) corrupt("unknown sampler");
  // The layout after this mirrors encode_fit exactly: names, chain and draw counts, the draws,
  // per-chain values, the statistics and then the graph.
  fit.sampler = sampler == 0 ? SamplerKind::Nuts : SamplerKind::Hmc;
  get(r, fit.likelihood_names);
  SampleResult& res = fit.result;
  get(r, res.param_names);
  const std::size_t width = res.param_names.size();
  std::size_t chains = 0, draws = 0;
  get(r, chains);
  get(r, draws);
  // Each chain holds at least its acceptance rate, step size and divergence count (checked
  // first: with no draws the next check bounds nothing), and per draw its values and at least
  // 28 bytes of statistics.
  check_block(r, chains, 1, 2 * sizeof(double) + 1);
  // Each draw costs its values plus the statistics minimum. For example, with width 3 each draw
  // needs at least 3 * 8 + 28 = 52 bytes.
  check_block(r, chains, draws, width * sizeof(double) + 28);
  res.samples.reserve(chains);
  for (std::size_t c = 0; c < chains; ++c) res.samples.push_back(get_rows(r, draws, width));
  // Checked again because reading the draws has used up bytes since the first check.
  check_block(r, chains, 1, 2 * sizeof(double) + 1);
  res.accept_rates.resize(chains);
  r.f64s(res.accept_rates.data(), chains);
  res.step_sizes.resize(chains);
  r.f64s(res.step_sizes.data(), chains);
  res.divergences.resize(chains);
  for (auto& d : res.divergences) get(r, d);
  check_block(r, chains, draws, 28);
  // All statistics are allocated before reading; the check just above bounds chains times draws by
  // the bytes left.
  res.stats.assign(chains, std::vector<DrawStats>(draws));
  for (auto& chain : res.stats) {
    for (DrawStats& s : chain) get(r, s);
  }
  // get_graph validates the graph's own consistency; its fit against the draws is checked once the
  // whole record has been read.
  fit.graph = get_graph(r);
  r.finish();
  // The draws hold the graph's coordinates, then any derived quantities.
  if (fit.graph.n_params > width) corrupt("the draws do not match the model graph");
  // Each likelihood name must match one observation predictor of the graph.
  if (fit.graph.obs_predictors().size() != fit.likelihood_names.size()) {
    corrupt("the likelihood names do not match the model graph");
  }
  return fit;
}

std::string encode_batch_result(const BatchModelResult& result) {
  // One statistics entry per stored draw.
  if (result.stats.size() != result.samples.size()) {
    internal_error("a batch result has statistics for another draw count");
  }
  // No graph and no per-chain lists: names, a draw count, the rows, one acceptance rate, one
  // divergence count and the statistics.
  Writer w(SerialKind::BatchResult);
  put(w, result.param_names);
  w.varint(result.samples.size());
  put_rows(w, result.samples, result.param_names.size());
  w.f64(result.accept_rate);
  w.varint(result.divergences);
  for (const DrawStats& s : result.stats) put(w, s);
  return w.take();
}

BatchModelResult decode_batch_result(std::string_view bytes) {
  Reader r(bytes, SerialKind::BatchResult);
  BatchModelResult res;
  get(r, res.param_names);
  const std::size_t width = res.param_names.size();
  std::size_t draws = 0;
  get(r, draws);
  // Here a is the draw count and b is 1, so the bound is draws at most remaining / (width * 8 +
  // 28). For example, width 2 with 440 bytes left allows 10 draws.
  check_block(r, draws, 1, width * sizeof(double) + 28);
  res.samples = get_rows(r, draws, width);
  // The acceptance rate follows the draws directly, as the writer puts it.
  res.accept_rate = r.f64();
  get(r, res.divergences);
  res.stats.resize(draws);
  for (DrawStats& s : res.stats) get(r, s);
  // Trailing bytes are refused here, as for the other record kinds.
  r.finish();
  return res;
}

}  // namespace vorpex
