// Vision transforms: small callables over a PIL image, an image path or a raw
// sample dict (whose "files" name the image). Given a dict they keep the
// image under "image" and the tensor under "tensor" and return the same dict,
// so transforms chain on one dict. PIL, numpy and torch are imported per call.
#pragma once

#include <cstdint>
#include <utility>

#include "py/module.hpp"

namespace vv::transforms::vision {

// The image a transform works on: the input itself when it has "resize" and
// "crop"; for a sample dict its "image", else the first file opened with PIL
// and converted to RGB (then kept under "image"); a str is opened as a path.
py::Ref ensure_pil_image(PyObject* input);

// Stores image under "image" when input is a dict (or a dict subclass).
void set_sample_image_if_dict(PyObject* input, PyObject* image);

// A transform's result: for a dict input the value goes under `key` and the
// dict comes back; otherwise the value itself.
py::Ref give_back(PyObject* input, const char* key, py::Ref value);

// PIL.Image, or ValueError naming the package to install.
py::Ref import_pil_image();

// image.size as (width, height); ValueError unless a pair of unsigned 32-bit ints.
std::pair<uint32_t, uint32_t> image_size(PyObject* image);

// image.crop((left, top, left + width, top + height)).
py::Ref crop(PyObject* image, uint32_t left, uint32_t top, uint32_t width, uint32_t height);

// Adds the nine vision classes in their fixed order, the random ones last.
void register_classes(py::ModuleBuilder& m);

// The three random classes (defined beside their generators).
void register_random_classes(py::ModuleBuilder& m);

}  // namespace vv::transforms::vision
