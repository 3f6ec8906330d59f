// Call-shape checks from text signatures (see call_shape.hpp).
#include "call_shape.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace vorpex {

namespace {

// Strips only space characters from both ends and returns a new string; tabs and newlines stay, so
// "  b=1 " becomes "b=1".
std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The comma-separated items between the signature's parentheses; commas inside quotes or
// brackets of a default value do not split.
std::vector<std::string> signature_items(const std::string& doc) {
  // Items are read from just after the first '(' up to the first "\n--" that ends the text
  // signature; if either is missing, or the '(' comes after the marker, the result is empty. For
  // "f(a, b=(1, 2), *, c='x,y')\n--" the items are "a", "b=(1, 2)", "*" and "c='x,y'".
  std::vector<std::string> items;
  const std::size_t open = doc.find('(');
  const std::size_t end = doc.find("\n--");
  if (open == std::string::npos || end == std::string::npos || open > end) return items;
  // depth counts brackets opened inside the parameter list; quote holds the active quote
  // character, or 0 outside quotes.
  int depth = 0;
  char quote = 0;
  std::string current;
  for (std::size_t i = open + 1; i < end; ++i) {
    const char c = doc[i];
    if (quote) {
      if (c == quote) quote = 0;
      current += c;
      continue;
    }
    // The opening quote falls through and is appended at the end of the loop, so defaults keep
    // their quotes.
    if (c == '"' || c == '\'') quote = c;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;  // the signature's closing parenthesis
      --depth;
    }
    // Only a comma outside every nested bracket starts a new item; each item is trimmed as it is
    // stored.
    if (c == ',' && depth == 0) {
      items.push_back(trim(current));
      current.clear();
      continue;
    }
    current += c;
  }
  // The last item has no comma after it. "f()" yields no items, and a trailing comma adds no empty
  // one.
  if (!trim(current).empty()) items.push_back(trim(current));
  return items;
}

// Peers' spellings of our keywords (PyMC, Stan, NumPyro, BlackJAX, nutpie).
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"tune", "warmup"},           {"num_warmup", "warmup"},       {"iter_warmup", "warmup"},
    {"n_warmup", "warmup"},       {"warm_up", "warmup"},          {"burn", "warmup"},
    {"burnin", "warmup"},         {"num_samples", "draws"},       {"iter_sampling", "draws"},
    {"n_draws", "draws"},         {"samples", "draws"},           {"num_draws", "draws"},
    {"progressbar", "show_progress"}, {"progress_bar", "show_progress"},
    {"progress", "show_progress"},    {"refresh", "show_progress"},
    {"random_seed", "seed"},      {"rng_key", "seed"},            {"rng", "seed"},
    {"max_treedepth", "max_tree_depth"}, {"maxdepth", "max_tree_depth"},
    {"target_accept_prob", "target_accept"}, {"adapt_delta", "target_accept"},
    {"num_chains", "chains"},     {"n_chains", "chains"},         {"cores", "threads"},
    {"n_jobs", "threads"},        {"num_threads", "threads"},     {"thinning", "thin"},
    {"step_scale", "step_size"},  {"stepsize", "step_size"},      {"observed", "observed_key"},
    {"n_samples", "draws"},       {"num_leapfrog", "num_leapfrog_steps"},
};

// Levenshtein distance kept in one row of b.size() + 1 entries. For example, "thn" against "thin"
// gives 1 and "drws" against "draws" gives 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal keeps the previous row's value at j - 1, which the update of row[j - 1] has already
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // The cheapest of three steps: deleting from a (the old row[j] + 1), inserting (row[j - 1] +
      // 1), or substituting, which costs nothing when the characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Joins names for a message: {"a"} gives "'a'", {"a","b"} gives "'a' or 'b'", and {"a","b","c"}
// gives "'a', 'b' or 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " or " : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Returns false so that callers can write `return fail(...)` with the TypeError already set.
bool fail(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

}  // namespace

// For "sample(model, draws=1000, *, seed=None)" this gives positional {model, draws} with defaults
// {false, true} and keyword_only {seed} with default {true}. Empty items, "/" and items that begin
// with '$' are skipped. A name is the trimmed text before '='. Each call allocates a new table.
const ParamTable* parse_param_table(const std::string& doc, const std::string& display) {
  auto* table = new ParamTable{};  // lives for the process, like the method table using it
  table->display = display;
  bool keyword_only = false;
  for (const std::string& item : signature_items(doc)) {
    if (item.empty() || item == "/" || item.rfind("$", 0) == 0) continue;
    if (item == "*") {
      keyword_only = true;
      continue;
    }
    const std::size_t eq = item.find('=');
    const std::string name = trim(item.substr(0, eq));
    const bool has_default = eq != std::string::npos;
    if (keyword_only) {
      table->keyword_only.push_back(name);
      table->keyword_default.push_back(has_default);
    } else {
      table->positional.push_back(name);
      table->positional_default.push_back(has_default);
    }
  }
  return table;
}

std::vector<std::string> closest_keywords(const std::string& unknown,
                                          const std::vector<std::string>& accepted) {
  std::vector<std::string> out;
  auto accepts = [&](std::string_view n) {
    return std::find(accepted.begin(), accepted.end(), n) != accepted.end();
  };
  // Alias hits come first, in kAliases order, and only when the alias's target is accepted by this
  // callable: "tune" gives "warmup" only if "warmup" is accepted.
  for (const auto& [alias, name] : kAliases) {
    if (alias == unknown && accepts(name)) out.emplace_back(name);
  }
  std::vector<std::pair<std::size_t, std::string>> near;
  // The allowed distance grows with the length of the unknown name: "tune" (4) allows 2, and
  // "max_treedepth" (13) allows 4.
  const std::size_t limit = std::max<std::size_t>(2, unknown.size() / 3);
  for (const std::string& a : accepted) {
    const std::size_t d = edit_distance(unknown, a);
    // Prefix matches need at least three characters and work in either direction ("thi" and
    // "thin"). They are ranked 0, ahead of every distance match.
    const bool prefix = unknown.size() >= 3 && (a.rfind(unknown, 0) == 0 || unknown.rfind(a, 0) == 0);
    // A name already suggested through an alias is not added again.
    if ((d <= limit || prefix) && std::find(out.begin(), out.end(), a) == out.end()) {
      near.emplace_back(prefix ? 0 : d, a);
    }
  }
  // The stable sort keeps the order of `accepted` among equal ranks. The caller passes positional
  // names first.
  std::stable_sort(near.begin(), near.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [d, a] : near) {
    // The list stops growing once it holds three names, alias hits included.
    if (out.size() == 3) break;
    out.push_back(a);
  }
  return out;
}

bool check_call_shape(const ParamTable& t, Py_ssize_t nargs, PyObject* kwnames) {
  const auto n_pos = static_cast<Py_ssize_t>(t.positional.size());
  // With two positional parameters and nargs 3 the message reads "... takes at most 2 positional
  // arguments (3 given)".
  if (nargs > n_pos) {
    return fail(t.display + " takes at most " + std::to_string(n_pos) + " positional argument" +
                (n_pos == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
  }
  // One slot per parameter: positional ones first, then keyword-only ones offset by
  // positional.size().
  std::vector<bool> given(t.positional.size() + t.keyword_only.size(), false);
  for (Py_ssize_t i = 0; i < nargs; ++i) given[static_cast<std::size_t>(i)] = true;
  // A null kwnames means the call has no keywords.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    const char* raw = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    // The conversion failed and its Python error stays pending. Returning false reports it instead
    // of a TypeError.
    if (!raw) return false;
    const std::string kw(raw);
    // given.size() serves as the "not found" index. If a name appears in both lists, the
    // keyword-only match, found last, wins.
    std::size_t index = given.size();
    for (std::size_t i = 0; i < t.positional.size(); ++i) {
      if (t.positional[i] == kw) index = i;
    }
    for (std::size_t i = 0; i < t.keyword_only.size(); ++i) {
      if (t.keyword_only[i] == kw) index = t.positional.size() + i;
    }
    if (index == given.size()) {
      std::vector<std::string> accepted = t.positional;
      accepted.insert(accepted.end(), t.keyword_only.begin(), t.keyword_only.end());
      const std::vector<std::string> close = closest_keywords(kw, accepted);
      std::string message = t.display + " got an unexpected keyword argument '" + kw + "'";
      if (!close.empty()) message += "; did you mean " + quoted_list(close) + "?";
      return fail(message);
    }
    // Catches a keyword that names a parameter already filled by position, or a keyword that is
    // repeated.
    if (given[index]) {
      return fail(t.display + " got multiple values for argument '" + kw + "'");
    }
    given[index] = true;
  }
  // Required parameters are checked only after every keyword has been placed, so a required
  // positional parameter may also be passed by keyword.
  for (std::size_t i = 0; i < t.positional.size(); ++i) {
    if (!given[i] && !t.positional_default[i]) {
      return fail(t.display + " missing required argument '" + t.positional[i] + "'");
    }
  }
  for (std::size_t i = 0; i < t.keyword_only.size(); ++i) {
    if (!given[t.positional.size() + i] && !t.keyword_default[i]) {
      return fail(t.display + " missing required keyword-only argument '" + t.keyword_only[i] +
                  "'");
    }
  }
  return true;
}

}  // namespace vorpex
