#include "py/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "py/convert.hpp"
#include "utils/text.hpp"

namespace vv::py {

namespace {

// What json.loads would make of compact sorted text is built directly: the
// same types, dict keys in ascending byte order (a repeated key keeps its
// last value), integers as int, every other number as float, and the same
// recursion guard per container as json's own scanner.

constexpr const char* kInArray = " while decoding a JSON array from a unicode string";
constexpr const char* kInObject = " while decoding a JSON object from a unicode string";

// A new str from UTF-8 text already known to be valid.
PyObject* new_str(std::string_view s) {
    unsigned char high = 0;
    for (unsigned char c : s) high |= c;
    if (!(high & 0x80)) {
        PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
        if (o) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
        return o;
    }
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

PyObject* new_number(const utils::json::Number& n) {
    switch (n.kind) {
        case utils::json::Number::Unsigned: return PyLong_FromUnsignedLongLong(n.u);
        case utils::json::Number::Signed: return PyLong_FromLongLong(n.i);
        default: return PyFloat_FromDouble(n.f);
    }
}

PyObject* checked(PyObject* o) {
    if (!o) throw ErrorAlreadySet{};
    return o;
}

// Builds Python objects from the reader's walk.
class PythonBuilder {
public:
    PythonBuilder() = default;
    PythonBuilder(const PythonBuilder&) = delete;
    PythonBuilder& operator=(const PythonBuilder&) = delete;
    ~PythonBuilder() {
        if (!holds_lock()) return;  // left alone by a thread the shutdown ended
        Py_XDECREF(root_);
        for (size_t i = 0; i < depth_; ++i) frames_[i].clear();
        for (size_t i = 0; i < depth_; ++i) Py_LeaveRecursiveCall();
        for (Shape& shape : shapes_) Py_XDECREF(shape.model);
        for (auto& [text, key] : keys_) Py_DECREF(key);
    }

    Ref take() { return Ref::steal(std::exchange(root_, nullptr)); }

    void null() { place(Py_NewRef(Py_None)); }
    void boolean(bool b) { place(Py_NewRef(b ? Py_True : Py_False)); }
    void number(const utils::json::Number& n) { place(checked(new_number(n))); }
    void string(std::string& s) { place(checked(new_str(s))); }
    void begin_array() { open(false); }
    void begin_object() { open(true); }
    void key(std::string& k) {
        auto it = keys_.find(k);
        if (it == keys_.end()) {
            PyObject* key = checked(new_str(k));
            it = keys_.emplace(std::move(k), key).first;
        }
        pending_key_ = &*it;
    }

    void end_array() {
        Frame& f = frames_[depth_ - 1];
        PyObject* list = checked(PyList_New(static_cast<Py_ssize_t>(f.items.size())));
        for (size_t i = 0; i < f.items.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f.items[i]);
        f.items.clear();
        close(list);
    }

    void end_object() {
        Frame& f = frames_[depth_ - 1];
        const auto& m = f.members;
        const Shape& shape = shape_of(m);
        // A copy of the model of a repeated shape has every key in place with
        // a table of the final size: the values are set without growing it.
        PyObject* dict = checked(shape.model ? PyDict_Copy(shape.model) : PyDict_New());
        int failed = 0;
        for (size_t i = 0; i < shape.order.size() && !failed; ++i) {
            // Of equal keys (adjacent now, in text order) the last one counts.
            const Member& member = m[shape.order[i]];
            if (i + 1 < shape.order.size() && m[shape.order[i + 1]].key == member.key) continue;
            failed = PyDict_SetItem(dict, member.key->second, member.value);
        }
        f.clear();
        if (failed) {
            Py_DECREF(dict);
            throw ErrorAlreadySet{};
        }
        close(dict);
    }

private:
    using Key = std::pair<const std::string, PyObject*>;
    struct Member {
        const Key* key;
        PyObject* value;
    };
    struct Frame {
        bool object = false;
        const Key* key = nullptr;  // the member this container is the value of
        std::vector<PyObject*> items;
        std::vector<Member> members;
        void clear() {
            for (PyObject* o : items) Py_DECREF(o);
            for (const Member& m : members) Py_DECREF(m.value);
            items.clear();
            members.clear();
        }
    };

    struct Shape {
        std::vector<const Key*> keys;  // an object's keys in text order
        std::vector<uint32_t> order;   // and their sorted order
        PyObject* model = nullptr;     // a dict of the keys in sorted order, values None
    };

    // The shape of an object's members: their positions in ascending key
    // order (equal keys in text order) and, once the shape repeats, the model
    // dict. The objects of a list usually share their keys in the same order:
    // a few recent shapes are kept and reused.
    const Shape& shape_of(const std::vector<Member>& m) {
        for (Shape& shape : shapes_) {
            if (shape.keys.size() != m.size()) continue;
            bool same = true;
            for (size_t i = 0; same && i < m.size(); ++i) same = m[i].key == shape.keys[i];
            if (!same) continue;
            if (!shape.model) shape.model = new_model(shape);
            return shape;
        }
        if (shapes_.size() < kShapes) shapes_.emplace_back();
        Shape& shape = shapes_[next_shape_++ % kShapes];
        Py_CLEAR(shape.model);
        shape.keys.resize(m.size());
        shape.order.resize(m.size());
        for (size_t i = 0; i < m.size(); ++i) {
            shape.keys[i] = m[i].key;
            shape.order[i] = static_cast<uint32_t>(i);
        }
        std::stable_sort(shape.order.begin(), shape.order.end(),
                         [&m](uint32_t a, uint32_t b) { return m[a].key->first < m[b].key->first; });
        return shape;
    }

    static PyObject* new_model(const Shape& shape) {
        PyObject* model = checked(PyDict_New());
        for (uint32_t i : shape.order) {
            if (PyDict_SetItem(model, shape.keys[i]->second, Py_None) != 0) {
                Py_DECREF(model);
                throw ErrorAlreadySet{};
            }
        }
        return model;
    }

    void place(PyObject* o) {
        if (depth_ == 0) {
            root_ = o;
            return;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.object) f.members.push_back({pending_key_, o});
        else f.items.push_back(o);
    }

    void open(bool object) {
        if (Py_EnterRecursiveCall(object ? kInObject : kInArray)) throw ErrorAlreadySet{};
        if (frames_.size() == depth_) frames_.emplace_back();
        Frame& f = frames_[depth_];
        f.object = object;
        f.key = pending_key_;
        ++depth_;
    }

    void close(PyObject* container) {
        const Key* key = frames_[depth_ - 1].key;
        --depth_;
        Py_LeaveRecursiveCall();
        pending_key_ = key;
        place(container);
    }

    std::vector<Frame> frames_;  // kept for reuse; the first depth_ are open
    size_t depth_ = 0;
    const Key* pending_key_ = nullptr;
    std::unordered_map<std::string, PyObject*> keys_;  // one str per distinct key
    static constexpr size_t kShapes = 8;
    std::vector<Shape> shapes_;
    size_t next_shape_ = 0;
    PyObject* root_ = nullptr;
};

// The cyclic garbage collector paused while a result is built: the objects
// made hold no cycles, and collections triggered by their sheer number
// would walk them again and again.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_ && holds_lock()) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

// The failure json.dumps of the value's text would have met first.
[[noreturn]] void serialization_error(const char* what) {
    throw value_error(std::string("Serialization error: ") + what);
}

PyObject* to_python(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return Py_NewRef(Py_None);
        case Json::value_t::boolean: return Py_NewRef(v.get<bool>() ? Py_True : Py_False);
        case Json::value_t::number_unsigned: return checked(PyLong_FromUnsignedLongLong(v.get<uint64_t>()));
        case Json::value_t::number_integer: return checked(PyLong_FromLongLong(v.get<int64_t>()));
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // The text of a value that is not finite is null.
            return std::isfinite(d) ? checked(PyFloat_FromDouble(d)) : Py_NewRef(Py_None);
        }
        case Json::value_t::string: {
            const std::string& s = v.get_ref<const std::string&>();
            if (!utils::text::is_valid_utf8(s)) serialization_error("invalid UTF-8 in string");
            return checked(new_str(s));
        }
        case Json::value_t::array: {
            if (Py_EnterRecursiveCall(kInArray)) throw ErrorAlreadySet{};
            struct Leave {
                ~Leave() {
                    if (holds_lock()) Py_LeaveRecursiveCall();
                }
            } leave;
            const auto& arr = v.get_ref<const Json::array_t&>();
            Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(arr.size())));
            for (size_t i = 0; i < arr.size(); ++i)
                PyList_SET_ITEM(list.borrowed(), static_cast<Py_ssize_t>(i), to_python(arr[i]));
            return list.release();
        }
        case Json::value_t::object: {
            if (Py_EnterRecursiveCall(kInObject)) throw ErrorAlreadySet{};
            struct Leave {
                ~Leave() {
                    if (holds_lock()) Py_LeaveRecursiveCall();
                }
            } leave;
            Ref dict = Ref::check(PyDict_New());
            for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
                if (!utils::text::is_valid_utf8(key)) serialization_error("invalid UTF-8 in string");
                Ref k = Ref::check(new_str(key));
                Ref m = Ref::steal(to_python(member));
                if (PyDict_SetItem(dict.borrowed(), k.borrowed(), m.borrowed()) != 0) throw ErrorAlreadySet{};
            }
            return dict.release();
        }
        default: serialization_error("binary values have no JSON text");
    }
}

}  // namespace

Ref from_json(const Json& value) {
    CollectorPause pause;
    return Ref::steal(to_python(value));
}

Ref from_json_text(std::string_view text) {
    CollectorPause pause;
    utils::json::TextReader reader(text);
    PythonBuilder builder;
    reader.walk(builder);
    reader.end();
    return builder.take();
}

Json to_json(PyObject* obj, const std::string& label) {
    std::string text = json_dumps(obj);
    try {
        return utils::json::parse(text);
    } catch (const utils::json::ParseError& e) {
        throw value_error("Failed to parse " + label + " JSON: " + e.what());
    }
}

std::string json_dumps(PyObject* obj) {
    Ref json = import("json");
    Ref dumps = getattr(json.borrowed(), "dumps");
    Ref text = Ref::check(PyObject_CallOneArg(dumps.borrowed(), obj));
    return to_string(text.borrowed());
}

std::optional<Json> json_value(PyObject* obj) {
    if (!obj || obj == Py_None) return std::nullopt;
    std::string text = json_dumps(obj);
    try {
        return utils::json::parse(text);
    } catch (const utils::json::ParseError& e) {
        throw value_error(std::string("Invalid JSON: ") + e.what());
    }
}

}  // namespace vv::py
