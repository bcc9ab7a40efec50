/*
 * Parses a text signature once into a table of parameters, then matches the arguments of each call
 * against it. The constructor stores the named parameters in text order, and bind() fills a vector
 * of slots with the same indexes, leaving null where an argument was not given. Parameters that
 * can be given by position come first in the table, so the i-th positional argument belongs to
 * slot i. VectorArgs lays a tuple and dict out in the form bind() reads: positional values, then
 * keyword values in the order of kwnames.
 */
#include "py/signature.hpp"

#include <cstring>

namespace vv::py {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\n");
    return s.substr(b, e - b + 1);
}

// Splits "a, b=(1, 2), c='x,y'" at the top-level commas.
std::vector<std::string> split_params(const std::string& inner) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (char c : inner) {
        // Inside quotes, commas and brackets are plain text until the same quote character comes
        // again.
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        // In "b=(1, 2)" the comma is met at depth 1 and stays in the piece; only a comma at depth
        // 0 ends one.
        if (c == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last parameter has no comma after it. The test for emptiness makes "()" give no
    // parameters at all.
    if (!trim(cur).empty()) out.push_back(trim(cur));
    return out;
}

// Evaluates one Python expression with only the builtins as its names. A syntax error or a failing
// expression throws ErrorAlreadySet.
Ref eval_literal(const std::string& text) {
    Ref globals = Ref::check(PyDict_New());
    Ref builtins = import("builtins");
    if (PyDict_SetItemString(globals.borrowed(), "__builtins__", builtins.borrowed()) < 0) throw ErrorAlreadySet{};
    return Ref::check(PyRun_String(text.c_str(), Py_eval_input, globals.borrowed(), globals.borrowed()));
}

}  // namespace

std::string join_param_names(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // With three names, the second is preceded by ", " and the third by ", and "; with
            // two, the comma is left out.
            if (names.size() > 2) out += ",";
            if (i + 1 == names.size()) out += " and ";
            else out += " ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

Signature::Signature(std::string text, std::string display) : display_(std::move(display)) {
    size_t open = text.find('(');
    // The last ')' is the closing one, since a default may hold its own, as in "f(a, b=(1, 2))".
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        throw Error(Exc::Internal, "malformed text signature: " + text);
    bool kwonly = false;
    for (const std::string& p : split_params(text.substr(open + 1, close - open - 1))) {
        if (p == "$self" || p == "$cls" || p == "$type") continue;
        if (p == "/") {
            // The marker works backwards: each parameter read so far becomes positional-only, and
            // later ones keep the flag false.
            for (auto& q : params_) q.positional_only = true;
            continue;
        }
        if (p == "*") {
            kwonly = true;
            continue;
        }
        // Tested before the single star, which "**kw" would match as well.
        if (p.rfind("**", 0) == 0) {
            varkw_index_ = static_cast<int>(named_at_.size());
            named_at_.push_back(0);
            continue;
        }
        if (p.rfind("*", 0) == 0) {
            varargs_index_ = static_cast<int>(named_at_.size());
            // The 0 only holds the place, so that named_at_ keeps one entry per C++ parameter.
            // "(a, *rest, b=1)" gives named_at_ {0, 0, 1}, varargs_index_ 1 and an arity of 3.
            named_at_.push_back(0);
            kwonly = true;
            continue;
        }
        Param param;
        size_t eq = p.find('=');
        // Without a '=', eq is npos and substr() takes the whole piece.
        param.name = trim(p.substr(0, eq));
        if (eq != std::string::npos) {
            param.has_default = true;
            // Evaluated once, when the signature is built, not at each call.
            param.default_value = eval_literal(trim(p.substr(eq + 1)));
        }
        param.keyword_only = kwonly;
        if (!kwonly) ++n_positional_;
        named_at_.push_back(params_.size());
        params_.push_back(std::move(param));
    }
}

// The slots borrow from args, so the result may be used only while the caller keeps the arguments
// alive; varargs and varkw own their references. Defaults are not filled in: a null slot after a
// successful bind means that the parameter has one.
Signature::Bound Signature::bind(PyObject* const* args, size_t nargs, PyObject* kwnames) const {
    Bound b;
    b.slots.assign(params_.size(), nullptr);
    // Needed only for the wording below: with "(a, b=1)" and three arguments, the message says
    // "takes from 1 to 2 positional arguments but 3 were given".
    size_t n_required_pos = 0;
    for (size_t i = 0; i < n_positional_; ++i)
        if (!params_[i].has_default) ++n_required_pos;

    size_t take = nargs < n_positional_ ? nargs : n_positional_;
    for (size_t i = 0; i < take; ++i) b.slots[i] = args[i];
    if (nargs > n_positional_) {
        if (varargs_index_ < 0) {
            std::string msg = display_ + " takes ";
            if (n_required_pos != n_positional_)
                msg += "from " + std::to_string(n_required_pos) + " to " + std::to_string(n_positional_);
            else msg += std::to_string(n_positional_);
            msg += n_positional_ == 1 && n_required_pos == n_positional_ ? " positional argument"
                                                                         : " positional arguments";
            msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
            throw type_error(msg);
        }
        b.varargs = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(nargs - n_positional_)));
        for (size_t i = n_positional_; i < nargs; ++i) {
            // PyTuple_SET_ITEM() takes over a reference, and args only lends its own.
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(b.varargs.borrowed(), static_cast<Py_ssize_t>(i - n_positional_), args[i]);
        }
    } else if (varargs_index_ >= 0) {
        // With *args in the signature and nothing left over, the tuple is empty rather than null.
        b.varargs = Ref::check(PyTuple_New(0));
    }
    if (varkw_index_ >= 0) b.varkw = Ref::check(PyDict_New());

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in args: with nargs 2, the value of the second
        // keyword (k = 1) is args[3].
        PyObject* value = args[nargs + static_cast<size_t>(k)];
        std::string name = to_string(key);
        bool matched = false;
        for (size_t i = 0; i < params_.size(); ++i) {
            // A positional-only name does not match a keyword, so with "(a, /, **kw)" the call
            // f(1, a=2) puts a=2 into kw instead of reporting a duplicate.
            if (params_[i].name != name || params_[i].positional_only) continue;
            if (b.slots[i]) throw type_error(display_ + " got multiple values for argument '" + name + "'");
            b.slots[i] = value;
            matched = true;
            break;
        }
        if (matched) continue;
        if (varkw_index_ >= 0) {
            if (PyDict_SetItem(b.varkw.borrowed(), key, value) < 0) throw ErrorAlreadySet{};
            continue;
        }
        throw type_error(display_ + " got an unexpected keyword argument '" + name + "'");
    }

    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < params_.size(); ++i) {
        if (b.slots[i] || params_[i].has_default) continue;
        (params_[i].keyword_only ? missing_kw : missing_pos).push_back(params_[i].name);
    }
    auto missing = [&](const std::vector<std::string>& names, const char* what) {
        throw type_error(display_ + " missing " + std::to_string(names.size()) + " required " + what +
                         (names.size() == 1 ? " argument: " : " arguments: ") + join_param_names(names));
    };
    // missing() throws, so when both kinds are missing only the positional ones are reported.
    if (!missing_pos.empty()) missing(missing_pos, "positional");
    if (!missing_kw.empty()) missing(missing_kw, "keyword");
    return b;
}

// The items are borrowed from args and kwargs, which must outlive this object. Either may be null,
// and without keywords kwnames stays null, which bind() reads as none.
VectorArgs::VectorArgs(PyObject* args, PyObject* kwargs) {
    nargs = args ? static_cast<size_t>(PyTuple_GET_SIZE(args)) : 0;
    for (size_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)));
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = Ref::check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        PyObject *key, *value;
        Py_ssize_t pos = 0, k = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // Key and value are added in the same step, which keeps each name in kwnames in line
            // with its value in items.
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.borrowed(), k++, key);
            items.push_back(value);
        }
    }
}

}  // namespace vv::py
