// Python classes over C++ values: one ClassDef<T> specialisation per class
// describes it through a ClassBuilder; the type object is built on first use.
#pragma once

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "py/callable.hpp"

namespace vv::py {

// Primary template: "not a Python class". Each class specialises it with
// `static constexpr bool defined = true; static constexpr const char* name`
// and `static void define(ClassBuilder<T>&)`.
template <class T>
struct ClassDef {
    static constexpr bool defined = false;
};

template <class T>
inline constexpr bool is_class_v = ClassDef<std::decay_t<T>>::defined;

// Record behind one attribute; its address is the getset closure.
struct Attribute {
    std::string name;
    std::function<Ref(PyObject*)> get;
    std::function<void(PyObject*, PyObject*)> set;  // empty: read-only
};

PyObject* attribute_get(PyObject* self, void* closure);
int attribute_set(PyObject* self, PyObject* value, void* closure);
PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*);

// Everything a type object points into; kept for the life of the process.
struct TypeStorage {
    std::string spec_name;
    std::string doc;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getset;
    std::deque<Attribute> attributes;
    std::vector<PyType_Slot> slots;
};

template <class T>
void instance_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    if (PyType_IS_GC(tp)) PyObject_GC_UnTrack(o);
    auto* inst = reinterpret_cast<Instance<T>*>(o);
    inst->value.~T();
    inst->head.flag.~BorrowFlag();
    tp->tp_free(o);
    Py_DECREF(tp);
}

// A new Python object holding v.
template <class T>
Ref wrap(T v) {
    PyTypeObject* tp = type_object<T>();
    PyObject* o = tp->tp_alloc(tp, 0);
    if (!o) throw ErrorAlreadySet{};
    // The collector may look at the object only once its value exists.
    const bool gc = PyType_IS_GC(tp);
    if (gc) PyObject_GC_UnTrack(o);
    auto* inst = reinterpret_cast<Instance<T>*>(o);
    new (&inst->head.flag) BorrowFlag();
    try {
        new (&inst->value) T(std::move(v));
    } catch (...) {
        tp->tp_free(o);
        Py_DECREF(tp);
        throw;
    }
    if (gc) PyObject_GC_Track(o);
    return Ref::steal(o);
}

// True when o is an instance of T's class (classes cannot be subclassed).
template <class T>
bool is_instance(PyObject* o) {
    return Py_TYPE(o) == type_object<T>();
}

// A shared borrow of a T held by a Python object, for as long as this lives.
template <class T>
class PyRef {
public:
    explicit PyRef(PyObject* o) : obj_(Ref::borrow(o)) {
        if (!is_instance<T>(o)) throw_cannot_convert(o, ClassDef<T>::name);
        instance_flag(o).acquire_shared();
    }
    PyRef(PyRef&& other) noexcept : obj_(std::move(other.obj_)) {}
    PyRef(const PyRef&) = delete;
    ~PyRef() {
        if (obj_) instance_flag(obj_.borrowed()).release_shared();
    }
    const T& operator*() const { return instance_value<T>(obj_.borrowed()); }
    const T* operator->() const { return &instance_value<T>(obj_.borrowed()); }
    PyObject* object() const { return obj_.borrowed(); }

private:
    Ref obj_;
};

template <class T>
struct FromPython<PyRef<T>> {
    static PyRef<T> get(PyObject* o) { return PyRef<T>(o); }
};

// Class values given by value are copied out of their object.
template <class T>
struct FromPython<T, std::enable_if_t<ClassDef<T>::defined>> {
    static T get(PyObject* o) {
        PyRef<T> r(o);
        return *r;
    }
};

template <class T>
struct ToPython<T, std::enable_if_t<ClassDef<T>::defined>> {
    static Ref make(T v) { return wrap<T>(std::move(v)); }
};

template <class T>
class ClassBuilder {
public:
    explicit ClassBuilder(const char* name) : name_(name), storage_(new TypeStorage) {
        storage_->spec_name = std::string("builtins.") + name;
    }

    // sig: the constructor's parameters "(a, b)", or "" for none shown.
    ClassBuilder& doc(const std::string& sig, const std::string& text) {
        storage_->doc = sig.empty() ? text : name_ + sig + "\n--\n\n" + text;
        return *this;
    }

    // The constructor: F takes the signature's parameters and returns T.
    template <class F>
    ClassBuilder& constructor(const std::string& sig, F) {
        SignatureSlot<F>::sig = keep_signature(sig, name_ + ".__new__()");
        new_ = &constructor_trampoline<F>;
        return *this;
    }

    template <Borrow B = Borrow::Shared, class F>
    ClassBuilder& method(const char* name, const std::string& sig, const std::string& doc, F) {
        static_assert(std::is_empty_v<F>, "methods must be captureless lambdas");
        const Signature* s = keep_signature(sig, name_ + "." + name + "()");
        SignatureSlot<F>::sig = s;
        const char* full_doc = keep_text(sig + "\n--\n\n" + doc);
        if (s->arity() == 0)
            storage_->methods.push_back(
                {name, reinterpret_cast<PyCFunction>(&noargs_method_trampoline<T, B, F>), METH_NOARGS, full_doc});
        else
            storage_->methods.push_back(
                {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<T, B, F>)),
                 METH_FASTCALL | METH_KEYWORDS, full_doc});
        return *this;
    }

    template <class F>
    ClassBuilder& static_method(const char* name, const std::string& sig, const std::string& doc, F) {
        storage_->methods.push_back(function_def<F>(name, sig, doc, name_ + "." + name + "()", METH_STATIC));
        return *this;
    }

    // A read-only attribute: G(const T&) returns the value (a new one each read).
    template <class G>
    ClassBuilder& getter(const char* name, const char* doc, G g) {
        Attribute& a = add_attribute(name, doc);
        a.get = [g](PyObject* self) {
            SharedBorrow b(instance_flag(self));
            return to_python(g(instance_value<T>(self)));
        };
        return *this;
    }

    // A read-write attribute: S(T&, V) stores a value converted by its type.
    template <class G, class S>
    ClassBuilder& property(const char* name, const char* doc, G g, S s) {
        getter(name, doc, g);
        using V = std::decay_t<std::tuple_element_t<1, typename fn_traits<S>::args>>;
        Attribute& a = storage_->attributes.back();
        std::string attr = name;
        a.set = [s, attr](PyObject* self, PyObject* value) {
            V converted = [&] {
                try {
                    return FromPython<V>::get(value);
                } catch (const Error& e) {
                    if (e.kind() != Exc::TypeError) throw;
                    throw type_error("argument '" + attr + "': " + std::string(e.message()));
                } catch (const ErrorAlreadySet&) {
                    if (PyErr_ExceptionMatches(PyExc_TypeError)) rethrow_argument_error(attr);
                    throw;
                }
            }();
            ExclusiveBorrow b(instance_flag(self));
            s(instance_value<T>(self), std::move(converted));
        };
        return *this;
    }

    // __repr__: F(const T&) -> std::string, under a shared borrow.
    template <class F>
    ClassBuilder& repr(F) {
        add_slot(Py_tp_repr, reinterpret_cast<void*>(&repr_trampoline<F>));
        return *this;
    }

    // __call__ with its own signature, e.g. "($self, input)".
    template <Borrow B = Borrow::Shared, class F>
    ClassBuilder& call(const std::string& sig, F) {
        SignatureSlot<F>::sig = keep_signature(sig, name_ + ".__call__()");
        add_slot(Py_tp_call, reinterpret_cast<void*>(&call_trampoline<B, F>));
        return *this;
    }

    // __iter__: F(This<T>) -> Ref.
    template <class F>
    ClassBuilder& iter(F) {
        add_slot(Py_tp_iter, reinterpret_cast<void*>(&unary_trampoline<F>));
        return *this;
    }

    // __next__: F(This<T>) -> Ref, null Ref ends the iteration.
    template <class F>
    ClassBuilder& next(F) {
        add_slot(Py_tp_iternext, reinterpret_cast<void*>(&unary_trampoline<F>));
        return *this;
    }

    // __len__: F(const T&) -> size_t.
    template <class F>
    ClassBuilder& len(F) {
        add_slot(Py_mp_length, reinterpret_cast<void*>(&len_trampoline<F>));
        add_slot(Py_sq_length, reinterpret_cast<void*>(&len_trampoline<F>));
        return *this;
    }

    // __getitem__: F(This<T>, PyObject* key) -> Ref.
    template <class F>
    ClassBuilder& getitem(F) {
        add_slot(Py_mp_subscript, reinterpret_cast<void*>(&getitem_trampoline<F>));
        return *this;
    }

    // Classes whose values hold Python objects take part in the cycle
    // collector: F(T&, each) calls each(py::Ref&) for every reference held.
    // Visiting needs no borrow; clearing runs only on unreachable cycles.
    template <class F>
    ClassBuilder& gc(F) {
        flags_ |= Py_TPFLAGS_HAVE_GC;
        add_slot(Py_tp_traverse, reinterpret_cast<void*>(&traverse_trampoline<F>));
        add_slot(Py_tp_clear, reinterpret_cast<void*>(&clear_trampoline<F>));
        return *this;
    }

    PyTypeObject* build() {
        TypeStorage& st = *storage_;
        st.methods.push_back({nullptr, nullptr, 0, nullptr});
        for (size_t i = 0; i < st.attributes.size(); ++i) {
            Attribute& a = st.attributes[i];
            st.getset.push_back(
                {a.name.c_str(), &attribute_get, a.set ? &attribute_set : nullptr, getset_docs_[i], &a});
        }
        st.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        st.slots.push_back({Py_tp_new, reinterpret_cast<void*>(new_ ? new_ : &no_constructor_new)});
        st.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<T>)});
        st.slots.push_back({Py_tp_methods, st.methods.data()});
        st.slots.push_back({Py_tp_getset, st.getset.data()});
        if (!st.doc.empty()) st.slots.push_back({Py_tp_doc, const_cast<char*>(st.doc.c_str())});
        for (auto& s : extra_slots_) st.slots.push_back(s);
        st.slots.push_back({0, nullptr});
        auto* spec = new PyType_Spec{st.spec_name.c_str(), static_cast<int>(sizeof(Instance<T>)), 0,
                                     static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | flags_), st.slots.data()};
        PyObject* tp = PyType_FromSpec(spec);
        if (!tp) throw ErrorAlreadySet{};
        storage_.release();  // the type object points into it from now on
        return reinterpret_cast<PyTypeObject*>(tp);
    }

private:
    Attribute& add_attribute(const char* name, const char* doc) {
        storage_->attributes.push_back(Attribute{name, {}, {}});
        getset_docs_.push_back(doc);
        return storage_->attributes.back();
    }
    void add_slot(int slot, void* fn) { extra_slots_.push_back({slot, fn}); }

    template <class F>
    static PyObject* constructor_trampoline(PyTypeObject*, PyObject* args, PyObject* kwargs) {
        return guard<PyObject*>(nullptr, [&] {
            const Signature& sig = *SignatureSlot<F>::sig;
            VectorArgs v(args, kwargs);
            auto bound = sig.bind(v.items.data(), v.nargs, v.kwnames.borrowed());
            F f{};
            return call_with<F, 0>(f, sig, bound).release();
        });
    }

    template <class F>
    static int traverse_trampoline(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        int result = 0;
        F{}(instance_value<T>(self), [&](Ref& r) {
            if (result == 0 && r) result = visit(r.borrowed(), arg);
        });
        return result;
    }

    template <class F>
    static int clear_trampoline(PyObject* self) {
        F{}(instance_value<T>(self), [](Ref& r) { Ref gone = std::move(r); });
        return 0;
    }

    template <class F>
    static PyObject* repr_trampoline(PyObject* self) {
        return guard<PyObject*>(nullptr, [&] {
            SharedBorrow b(instance_flag(self));
            F f{};
            return to_python(f(instance_value<T>(self))).release();
        });
    }

    template <Borrow B, class F>
    static PyObject* call_trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
        return guard<PyObject*>(nullptr, [&] {
            const Signature& sig = *SignatureSlot<F>::sig;
            VectorArgs v(args, kwargs);
            auto bound = sig.bind(v.items.data(), v.nargs, v.kwnames.borrowed());
            return call_method<T, B, F>(self, sig, bound).release();
        });
    }

    template <class F>
    static PyObject* unary_trampoline(PyObject* self) {
        return guard<PyObject*>(nullptr, [&] {
            F f{};
            Ref r = f(This<T>{self, instance_value<T>(self)});
            return r.release();
        });
    }

    template <class F>
    static Py_ssize_t len_trampoline(PyObject* self) {
        return guard<Py_ssize_t>(-1, [&] {
            SharedBorrow b(instance_flag(self));
            F f{};
            return static_cast<Py_ssize_t>(f(instance_value<T>(self)));
        });
    }

    template <class F>
    static PyObject* getitem_trampoline(PyObject* self, PyObject* key) {
        return guard<PyObject*>(nullptr, [&] {
            F f{};
            return f(This<T>{self, instance_value<T>(self)}, key).release();
        });
    }

    std::string name_;
    std::unique_ptr<TypeStorage> storage_;
    std::vector<const char*> getset_docs_;
    std::vector<PyType_Slot> extra_slots_;
    unsigned long flags_ = 0;
    newfunc new_ = nullptr;
};

template <class T>
PyTypeObject* type_object() {
    static PyTypeObject* tp = nullptr;
    if (!tp) {
        ClassBuilder<T> b(ClassDef<T>::name);
        ClassDef<T>::define(b);
        tp = b.build();
    }
    return tp;
}

}  // namespace vv::py
