// The declared parameters of a bound callable, read from its text signature, and the check of a
// call's shape against them (unknown keywords, too many positional arguments, missing ones).
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace vorpex {

struct ParamTable {
  std::string display;                    // "sample()", "ModelBuilder.normal_prior()"
  std::vector<std::string> positional;    // positional-or-keyword, in order ($self excluded)
  std::vector<bool> positional_default;   // whether each has a default
  std::vector<std::string> keyword_only;  // after "*"
  std::vector<bool> keyword_default;
};

// The table of the text signature at the start of `doc` ("name(a, b=1, *, c=2)\n--\n\n...").
// Adding a parameter to a binding and its docstring is all it takes to accept the keyword.
const ParamTable* parse_param_table(const std::string& doc, const std::string& display);

// The keyword an unknown one most likely meant, from a table of the peers' spellings (tune ->
// warmup, random_seed -> seed, ...) and then by edit distance: up to three accepted names.
std::vector<std::string> closest_keywords(const std::string& unknown,
                                          const std::vector<std::string>& accepted);

// Sets a TypeError and returns false when the call cannot match the table; true otherwise.
// Argument values never appear in the message.
bool check_call_shape(const ParamTable& table, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vorpex
