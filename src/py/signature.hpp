// Declarative signatures: one text such as "list($self, page=None, *rest)"
// describes the parameters of a callable; binding Python arguments against it
// reproduces CPython's argument errors.
#pragma once

#include <string>
#include <vector>

#include "py/py.hpp"

namespace vv::py {

struct Param {
    std::string name;
    Ref default_value;  // the evaluated default, when the text gives one
    bool has_default = false;
    bool keyword_only = false;
    bool positional_only = false;
};

class Signature {
public:
    // text: "name($self, a, b=1, *args, c=None, **kw)" or "(a, b)" for a class.
    // display: the callable's name in messages, e.g. "VeltaVoxClient.__new__()".
    Signature(std::string text, std::string display);

    const std::string& display() const { return display_; }
    const std::vector<Param>& params() const { return params_; }
    // Number of C++ parameters the callable takes (named parameters, plus one
    // each for *args and **kwargs), in the order of the text.
    size_t arity() const { return named_at_.size(); }

    struct Bound {
        std::vector<PyObject*> slots;  // borrowed; null where not given
        Ref varargs;                   // tuple, when the signature has *args
        Ref varkw;                     // dict, when the signature has **kwargs
    };
    // Matches positional and keyword arguments (vectorcall form) to parameters;
    // throws TypeError worded as CPython words it.
    Bound bind(PyObject* const* args, size_t nargs, PyObject* kwnames) const;

    // For the i-th C++ parameter that is a named one: its index in params().
    size_t named_index_at(size_t i) const { return named_at_[i]; }

private:
    std::string display_;
    std::vector<Param> params_;
    std::vector<size_t> named_at_;  // per C++ parameter; 0 for *args and **kwargs
    int varargs_index_ = -1;
    int varkw_index_ = -1;
    size_t n_positional_ = 0;  // parameters that can be given by position
};

// Joins names as CPython does: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string join_param_names(const std::vector<std::string>& names);

// Converts a (tuple, dict) call into vectorcall form.
struct VectorArgs {
    std::vector<PyObject*> items;
    Ref kwnames;
    size_t nargs = 0;
    VectorArgs(PyObject* args, PyObject* kwargs);
};

}  // namespace vv::py
