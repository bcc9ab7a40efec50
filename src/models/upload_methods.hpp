// The Python side of the upload methods' arguments, for the method rows: the
// artifact path argument (the progress callables: py/progress.hpp).
#pragma once

#include <string>
#include <vector>

#include "py/py.hpp"

namespace vv::models {

// The artifact path argument: None/absent -> []; a str -> [it]; a sequence
// of str -> its items; anything else ValueError "artifact paths must be a
// string or a list of strings".
std::vector<std::string> artifact_path_list(PyObject* obj);

}  // namespace vv::models
