/*
 * Implements the deterministic vision transforms and the helpers that let them accept an image, a
 * path or a sample dict alike. A typical call gets its image from ensure_pil_image, works on it
 * through Python method calls, and hands the result to give_back, which either returns it or
 * stores it in the dict and returns the dict. ToTensor writes the "tensor" entry that Normalize
 * later reads, so on a dict ToTensor has to run first. Compose only chains callables and knows
 * nothing of images. The dict is changed in place, and steps finished before a failure stay
 * visible in it.
 */
#include "transforms/vision_methods.hpp"

#include <string>
#include <vector>

namespace vv::transforms::vision {

namespace {

// hasattr() that lets every failure but AttributeError through.
bool has_attr(PyObject* o, const char* name) {
    // The lookup may run Python code such as a property, so errors other than a missing attribute
    // are possible here.
    PyObject* v = PyObject_GetAttrString(o, name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
    // The pending AttributeError has to be cleared, or it would surface in a later, unrelated
    // Python call.
    PyErr_Clear();
    return false;
}

// Recognizes an image by its methods, without importing PIL. Both names are needed: a numpy array
// has "resize" but no "crop" and is thus not taken for an image.
bool is_pil_like(PyObject* o) { return has_attr(o, "resize") && has_attr(o, "crop"); }

// list and tuple, else an instance of collections.abc.Sequence; a failing
// instance test is reported as unraisable and counts as no sequence.
bool is_sequence(PyObject* o) {
    // The common types are answered without the import below.
    if (PyList_Check(o) || PyTuple_Check(o)) return true;
    PyObject* abc = PyImport_ImportModule("collections.abc");
    PyObject* sequence = abc ? PyObject_GetAttrString(abc, "Sequence") : nullptr;
    Py_XDECREF(abc);
    // A failed import or lookup leaves sequence null and yields -1, so the three possible failures
    // share one error path. A str counts as a Sequence too; image_from_sample turns it down later,
    // when its first character has no "file" attribute.
    int r = sequence ? PyObject_IsInstance(o, sequence) : -1;
    Py_XDECREF(sequence);
    if (r < 0) {
        PyErr_WriteUnraisable(o);
        return false;
    }
    return r == 1;
}

// The arguments are borrowed, so the caller's Refs must live until the call returns. They are
// copied into a vector because vectorcall wants a non-const array and an initializer_list offers
// only const items.
py::Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    py::Ref method = py::getattr(obj, name);
    std::vector<PyObject*> v(args);
    return py::Ref::check(PyObject_Vectorcall(method.borrowed(), v.data(), v.size(), nullptr));
}

// Goes through unsigned long because long has 32 bits on some platforms and could not hold values
// above 2147483647.
py::Ref py_uint(uint32_t v) { return py::Ref::check(PyLong_FromUnsignedLong(v)); }
py::Ref py_int(long v) { return py::Ref::check(PyLong_FromLong(v)); }

// Moves the items into a new tuple, which takes over their references; the caller's Refs must not
// be used afterwards. Pointers are passed because items of an initializer_list are const and could
// not be released. If the tuple cannot be made, nothing has been released yet.
py::Ref tuple_of(std::initializer_list<py::Ref*> items) {
    py::Ref t = py::Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (py::Ref* item : items) PyTuple_SET_ITEM(t.borrowed(), i++, item->release());
    return t;
}

// PIL opens files lazily, and convert is what reads the pixels. The conversion also guarantees
// three channels, which ToTensor relies on for its axis order.
py::Ref open_rgb(PyObject* path) {
    py::Ref pil = import_pil_image();
    py::Ref opened = call_method(pil.borrowed(), "open", {path});
    py::Ref rgb = py::str("RGB");
    return call_method(opened.borrowed(), "convert", {rgb.borrowed()});
}

// PyDict_SetItem takes its own reference, so the caller still owns value.
void dict_store(PyObject* dict, const char* key, PyObject* value) {
    py::Ref k = py::str(key);
    if (PyDict_SetItem(dict, k.borrowed(), value) < 0) throw ErrorAlreadySet{};
}

// A borrowed value of dict[key], or null when the key is missing.
PyObject* dict_get(PyObject* dict, const char* key) {
    py::Ref k = py::str(key);
    // Unlike PyDict_GetItem, this variant keeps errors pending, so a failed lookup can be told
    // from a missing key.
    PyObject* v = PyDict_GetItemWithError(dict, k.borrowed());
    if (!v && PyErr_Occurred()) throw ErrorAlreadySet{};
    return v;
}

// An "image" entry that does not look like an image, for example None, is ignored and later
// overwritten by the one opened from "files". The checks run from the outside in, so that the
// error names the first thing wrong with the sample.
py::Ref image_from_sample(PyObject* sample) {
    if (PyObject* image = dict_get(sample, "image")) {
        // Owned before the attribute checks, since those can run Python code that might remove the
        // entry from the dict. The same holds for files below.
        py::Ref kept = py::Ref::borrow(image);
        if (is_pil_like(image)) return kept;
    }
    PyObject* found = dict_get(sample, "files");
    if (!found) throw value_error("Sample is missing key 'files'");
    py::Ref files = py::Ref::borrow(found);
    // None would fail the sequence test as well; testing it first only gives a clearer message.
    if (found == Py_None) throw value_error("Sample['files'] is None; expected a list of ItemFile objects");
    if (!is_sequence(found)) throw value_error("Sample['files'] must be a sequence of ItemFile objects");
    PyObject* first = PySequence_GetItem(found, 0);
    if (!first) {
        // Whatever the item access raised is replaced by the ValueError below.
        PyErr_Clear();
        throw value_error("Sample['files'] is empty; expected at least one file");
    }
    // Keeps the first item alive while its attribute is read and the image is opened.
    py::Ref item = py::Ref::steal(first);
    PyObject* file = PyObject_GetAttrString(first, "file");
    // The order matters: a null file must stop the test before the type check. The last part
    // refuses a str that has no UTF-8 form, such as one with a lone surrogate.
    bool usable = file && PyUnicode_Check(file) && PyUnicode_AsUTF8AndSize(file, nullptr);
    if (!usable) {
        Py_XDECREF(file);
        PyErr_Clear();
        throw value_error("Sample['files'][0] must have a string attribute 'file' (path)");
    }
    py::Ref path = py::Ref::steal(file);
    py::Ref image = open_rgb(path.borrowed());
    // Remembering the image means the next transform on this dict takes the early return above and
    // does not open the file again. Changes made by earlier transforms survive for the same
    // reason.
    dict_store(sample, "image", image.borrowed());
    return image;
}

}  // namespace

py::Ref import_pil_image() {
    return py::import_or("PIL.Image", "PIL is required for vision transforms (pip install pillow)");
}

py::Ref ensure_pil_image(PyObject* input) {
    // The image test comes first, so a dict subclass that has both methods is treated as an image.
    // Path objects other than str match none of the three cases and end in the ValueError.
    if (is_pil_like(input)) return py::Ref::borrow(input);
    if (PyDict_Check(input)) return image_from_sample(input);
    if (PyUnicode_Check(input)) return open_rgb(input);
    throw value_error("Expected a PIL.Image, a sample dict, or an image path string");
}

void set_sample_image_if_dict(PyObject* input, PyObject* image) {
    if (PyDict_Check(input)) dict_store(input, "image", image);
}

py::Ref give_back(PyObject* input, const char* key, py::Ref value) {
    if (!PyDict_Check(input)) return value;
    dict_store(input, key, value.borrowed());
    // The caller gets a new reference to the very dict it passed in, not a copy.
    return py::Ref::borrow(input);
}

std::pair<uint32_t, uint32_t> image_size(PyObject* image) {
    py::Ref size = py::getattr(image, "size");
    auto fail = [] { return value_error("PIL image has invalid 'size'"); };
    if (!PyTuple_Check(size.borrowed()) || PyTuple_GET_SIZE(size.borrowed()) != 2) throw fail();
    uint32_t dims[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        // PyNumber_Index accepts ints and int-like objects but refuses floats, so a size of
        // (640.0, 480.0) is an error and is not truncated.
        PyObject* index = PyNumber_Index(PyTuple_GET_ITEM(size.borrowed(), i));
        unsigned long long d = index ? PyLong_AsUnsignedLongLong(index) : 0;
        Py_XDECREF(index);
        // Three failures meet here: a failed index conversion, where d is 0 but an error is
        // pending; a negative number, which the unsigned conversion reports as an overflow; and a
        // value that fits 64 bits but not 32, such as 4294967296.
        if (PyErr_Occurred() || d > UINT32_MAX) {
            PyErr_Clear();
            throw fail();
        }
        dims[i] = static_cast<uint32_t>(d);
    }
    return {dims[0], dims[1]};
}

py::Ref crop(PyObject* image, uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
    // The sums are 32-bit unsigned and would wrap, so callers must pass a window whose right and
    // bottom edges fit. For left 208, top 128 and a size of 224 x 224 the box is (208, 128, 432,
    // 352).
    py::Ref l = py_uint(left), t = py_uint(top), r = py_uint(left + width), b = py_uint(top + height);
    py::Ref box = tuple_of({&l, &t, &r, &b});
    return call_method(image, "crop", {box.borrowed()});
}

// ---- the deterministic classes ---------------------------------------------

struct Compose {
    // Owned references to the callables, in the order of application.
    std::vector<py::Ref> transforms;
};
struct LoadImage {};
struct Resize {
    // Height comes first, as in the constructor; PIL wants width first, so the order is reversed
    // when the size is handed over.
    uint32_t height, width;
};
struct CenterCrop {
    uint32_t height, width;
};
struct ToTensor {};
struct Normalize {
    // Same length and not empty, as checked by the constructor; one value per channel.
    std::vector<float> mean, std;
};

}  // namespace vv::transforms::vision

namespace vision = vv::transforms::vision;

// The ClassDef specializations stand at global scope and before register_classes, because
// add_class instantiates them and a specialization must be declared before its first use.
template <>
struct vv::py::ClassDef<vision::Compose> {
    static constexpr bool defined = true;
    static constexpr const char* name = "Compose";
    static void define(py::ClassBuilder<vision::Compose>& c) {
        c.doc("(transforms)",
              "Apply transforms in order, each to the previous result (PIL image, tensor or sample dict).");
        c.constructor("(transforms)",
                      [](std::vector<py::Ref> transforms) { return vision::Compose{std::move(transforms)}; });
        // Reports the held callables to Python's cycle collector, so that a reference cycle
        // running through a transform can be found.
        c.gc([](vision::Compose& self, auto&& each) {
            for (py::Ref& t : self.transforms) each(t);
        });
        c.call("($self, input)", [](const vision::Compose& self, py::Ref input) {
            py::Ref current = std::move(input);
            // Each result replaces current and drops the previous one, so intermediate images are
            // freed early. With no transforms the input itself comes back. An exception from a
            // step ends the chain unchanged.
            for (const py::Ref& t : self.transforms)
                current = py::Ref::check(PyObject_CallOneArg(t.borrowed(), current.borrowed()));
            return current;
        });
    }
};

template <>
struct vv::py::ClassDef<vision::LoadImage> {
    static constexpr bool defined = true;
    static constexpr const char* name = "LoadImage";
    static void define(py::ClassBuilder<vision::LoadImage>& c) {
        c.doc("()",
              "Load the image of a sample dict (its first file, as RGB) into sample[\"image\"]; "
              "a path string gives the opened image and a PIL image comes back as it is.");
        c.constructor("()", []() { return vision::LoadImage{}; });
        c.call("($self, input)", [](const vision::LoadImage&, py::Ref input) {
            // For a dict, give_back stores the same object that is already under "image"; it is
            // used here to return the dict and not the image.
            return vision::give_back(input.borrowed(), "image", vision::ensure_pil_image(input.borrowed()));
        });
    }
};

template <>
struct vv::py::ClassDef<vision::Resize> {
    static constexpr bool defined = true;
    static constexpr const char* name = "Resize";
    static void define(py::ClassBuilder<vision::Resize>& c) {
        c.doc("(height, width)", "Resize a PIL image (or sample[\"image\"]) to height x width.");
        c.constructor("(height, width)", [](uint32_t height, uint32_t width) { return vision::Resize{height, width}; });
        c.call("($self, input)", [](const vision::Resize& self, py::Ref input) {
            py::Ref image = vision::ensure_pil_image(input.borrowed());
            // Resize(224, 320) means height 224 and width 320, and PIL receives (320, 224).
            py::Ref w = vision::py_uint(self.width), h = vision::py_uint(self.height);
            py::Ref size = vision::tuple_of({&w, &h});
            py::Ref resized = vision::call_method(image.borrowed(), "resize", {size.borrowed()});
            return vision::give_back(input.borrowed(), "image", std::move(resized));
        });
    }
};

template <>
struct vv::py::ClassDef<vision::CenterCrop> {
    static constexpr bool defined = true;
    static constexpr const char* name = "CenterCrop";
    static void define(py::ClassBuilder<vision::CenterCrop>& c) {
        c.doc("(height, width)", "Crop the centre height x width window of a PIL image (or sample[\"image\"]).");
        c.constructor("(height, width)", [](uint32_t height, uint32_t width) {
            return vision::CenterCrop{height, width};
        });
        c.call("($self, input)", [](const vision::CenterCrop& self, py::Ref input) {
            py::Ref image = vision::ensure_pil_image(input.borrowed());
            auto [w, h] = vision::image_size(image.borrowed());
            // Must come before the subtractions below, which are unsigned and would wrap to huge
            // offsets for an image smaller than the window. Equal sizes pass and give an offset of
            // 0.
            if (w < self.width || h < self.height)
                throw value_error("CenterCrop size (" + std::to_string(self.height) + ", " +
                                  std::to_string(self.width) + ") exceeds image size (" + std::to_string(h) + ", " +
                                  std::to_string(w) + ")");
            // A 640 x 480 image and a 224 x 224 window give left (640 - 224) / 2 = 208 and top
            // (480 - 224) / 2 = 128. An odd remainder rounds down, so the spare pixel is cut from
            // the right or bottom edge: width 5 cropped to 2 starts at 1.
            uint32_t left = (w - self.width) / 2, top = (h - self.height) / 2;
            py::Ref cropped = vision::crop(image.borrowed(), left, top, self.width, self.height);
            return vision::give_back(input.borrowed(), "image", std::move(cropped));
        });
    }
};

template <>
struct vv::py::ClassDef<vision::ToTensor> {
    static constexpr bool defined = true;
    static constexpr const char* name = "ToTensor";
    static void define(py::ClassBuilder<vision::ToTensor>& c) {
        c.doc("()",
              "Turn a PIL image (or sample[\"image\"]) into a float32 torch tensor C x H x W with values "
              "in [0, 1]; a sample dict gets it under \"tensor\".");
        c.constructor("()", []() { return vision::ToTensor{}; });
        c.call("($self, input)", [](const vision::ToTensor&, py::Ref input) {
            py::Ref image = vision::ensure_pil_image(input.borrowed());
            py::Ref numpy = py::import_or("numpy", "numpy is required for ToTensor (pip install numpy)");
            py::Ref torch = py::import_or("torch", "torch is required for ToTensor (pip install torch)");
            // numpy.array makes a copy, so the tensor that from_numpy builds on this memory does
            // not share it with the image.
            py::Ref array = vision::call_method(numpy.borrowed(), "array", {image.borrowed()});
            py::Ref t = vision::call_method(torch.borrowed(), "from_numpy", {array.borrowed()});
            py::Ref c2 = vision::py_int(2), c0 = vision::py_int(0), c1 = vision::py_int(1);
            // The array is laid out as height, width, channel. A 640 x 480 RGB image has shape
            // (480, 640, 3), and permute(2, 0, 1) turns that into (3, 480, 640). Three axes are
            // required.
            t = vision::call_method(t.borrowed(), "permute", {c2.borrowed(), c0.borrowed(), c1.borrowed()});
            py::Ref float32 = py::getattr(torch.borrowed(), "float32");
            t = vision::call_method(t.borrowed(), "to", {float32.borrowed()});
            // Scales 8-bit values: 255 becomes 1.0 and 51 becomes 0.2. The tensor is already
            // float32, and dividing by a Python float keeps that type.
            py::Ref scale = py::Ref::check(PyFloat_FromDouble(255.0));
            t = vision::call_method(t.borrowed(), "__truediv__", {scale.borrowed()});
            return vision::give_back(input.borrowed(), "tensor", std::move(t));
        });
    }
};

template <>
struct vv::py::ClassDef<vision::Normalize> {
    static constexpr bool defined = true;
    static constexpr const char* name = "Normalize";
    static void define(py::ClassBuilder<vision::Normalize>& c) {
        c.doc("(mean, std)", "Normalize a tensor (or sample[\"tensor\"]) per channel: (t - mean) / std.");
        c.constructor("(mean, std)", [](std::vector<float> mean, std::vector<float> std) {
            // Checked once at construction, so the call can build both views without looking at
            // the lengths again.
            if (mean.size() != std.size()) throw value_error("Normalize requires mean and std with same length");
            if (mean.empty()) throw value_error("Normalize requires non-empty mean/std");
            return vision::Normalize{std::move(mean), std::move(std)};
        });
        c.call("($self, input)", [](const vision::Normalize& self, py::Ref input) {
            py::Ref t;
            if (PyDict_Check(input.borrowed())) {
                PyObject* found = vision::dict_get(input.borrowed(), "tensor");
                if (!found) throw value_error("Sample is missing key 'tensor'; run ToTensor first");
                // Takes a reference of its own, because storing the result under "tensor" replaces
                // the dict's entry.
                t = py::Ref::borrow(found);
            } else {
                t = input.copy();
            }
            py::Ref torch = py::import_or("torch", "torch is required for Normalize (pip install torch)");
            // Shapes the per-channel values as C x 1 x 1, so that they broadcast over the height
            // and width of a C x H x W tensor. Three means give a 3 x 1 x 1 tensor; without the
            // view they would be matched against the width.
            auto channel_view = [&](const std::vector<float>& values) {
                // Copies the values because self is const and must serve later calls.
                py::Ref list = py::to_python(std::vector<float>(values));
                py::Ref tensor = vision::call_method(torch.borrowed(), "tensor", {list.borrowed()});
                py::Ref a = vision::py_int(-1), b = vision::py_int(1), c = vision::py_int(1);
                return vision::call_method(tensor.borrowed(), "view", {a.borrowed(), b.borrowed(), c.borrowed()});
            };
            py::Ref m = channel_view(self.mean);
            py::Ref s = channel_view(self.std);
            // Neither operator works in place, so the tensor passed in keeps its values. With mean
            // 0.5 and std 0.5, a value of 0.75 becomes 0.25 and then 0.5.
            py::Ref r = vision::call_method(t.borrowed(), "__sub__", {m.borrowed()});
            r = vision::call_method(r.borrowed(), "__truediv__", {s.borrowed()});
            return vision::give_back(input.borrowed(), "tensor", std::move(r));
        });
    }
};

namespace vv::transforms::vision {

void register_classes(py::ModuleBuilder& m) {
    m.add_class<Compose>();
    m.add_class<LoadImage>();
    m.add_class<Resize>();
    m.add_class<CenterCrop>();
    m.add_class<ToTensor>();
    m.add_class<Normalize>();
    register_random_classes(m);
}

}  // namespace vv::transforms::vision
