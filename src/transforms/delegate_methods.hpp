// Transform classes that wrap a class of an optional Python package (the
// audio and text families): the constructor converts its arguments by their
// C++ types, builds the arguments of the package's class of the same name and
// keeps the object it makes, the delegate; a call hands its argument to the
// delegate and returns the answer unchanged.
//
// A family describes each class by a Spec:
//   name, signature        the class name and its constructor's text signature
//   make                   a captureless lambda with the constructor's typed
//                          parameters, returning the delegate's DelegateArgs
//   call_signature         "($self, input)" or the family's own names
//   second_rate            true for calls taking a float-or-None second argument
//   members(c) (optional)  extra attributes of the class
// and a module (the package module holding the delegate classes).
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "py/module.hpp"

namespace vv::transforms {

// The arguments a delegate class is called with, filled in parameter order
// by one chain of calls on a temporary: DelegateArgs().kw(...).kw(...).
class DelegateArgs {
public:
    template <class V>
    DelegateArgs&& arg(V v) && {
        positional_.push_back(py::to_python(std::move(v)));
        return std::move(*this);
    }
    // A positional argument only when it is given.
    template <class V>
    DelegateArgs&& arg_given(std::optional<V> v) && {
        if (v) positional_.push_back(py::to_python(std::move(*v)));
        return std::move(*this);
    }
    // Each item its own positional argument.
    template <class V>
    DelegateArgs&& spread(std::vector<V> items) && {
        for (auto& item : items) positional_.push_back(py::to_python(std::move(item)));
        return std::move(*this);
    }
    // A keyword argument; an optional without value is sent as None.
    template <class V>
    DelegateArgs&& kw(const char* name, V v) && {
        set_keyword(name, py::to_python(std::move(v)));
        return std::move(*this);
    }
    // A keyword argument left out entirely when it is not given.
    template <class V>
    DelegateArgs&& kw_given(const char* name, std::optional<V> v) && {
        if (v) set_keyword(name, py::to_python(std::move(*v)));
        return std::move(*this);
    }

    // Imports `module`, looks up `name` on it and calls that with these
    // arguments; every failure of the three steps passes through unchanged.
    py::Ref instantiate(const char* module, const char* name) const;

private:
    void set_keyword(const char* name, py::Ref value);

    std::vector<py::Ref> positional_;
    py::Ref keywords_;  // a dict once the first keyword is set
};

// The one field of every wrapper: its delegate.
template <class Spec>
struct Wrapper {
    py::Ref delegate;
};

// delegate(args...), the answer or the delegate's exception unchanged.
py::Ref call_delegate(const py::Ref& delegate, std::initializer_list<PyObject*> args);

// The constructor of a Spec's class: the make lambda's parameters, then the
// delegate is made from the arguments it returns.
template <class Spec, class Args = typename py::fn_traits<std::decay_t<decltype(Spec::make)>>::args>
struct Constructor;

template <class Spec, class... A>
struct Constructor<Spec, std::tuple<A...>> {
    static constexpr auto fn = [](A... a) {
        DelegateArgs args = Spec::make(std::move(a)...);
        return Wrapper<Spec>{args.instantiate(Spec::module, Spec::name)};
    };
};

}  // namespace vv::transforms

template <class Spec>
struct vv::py::ClassDef<vv::transforms::Wrapper<Spec>> {
    using W = vv::transforms::Wrapper<Spec>;
    static constexpr bool defined = true;
    static constexpr const char* name = Spec::name;
    static void define(py::ClassBuilder<W>& c) {
        c.doc(Spec::signature, "");
        c.constructor(Spec::signature, vv::transforms::Constructor<Spec>::fn);
        c.gc([](W& self, auto&& each) { each(self.delegate); });
        if constexpr (Spec::second_rate) {
            c.call(Spec::call_signature, [](const W& self, py::Ref first, std::optional<float> second) {
                if (!second) return vv::transforms::call_delegate(self.delegate, {first.borrowed()});
                py::Ref rate = py::to_python(*second);
                return vv::transforms::call_delegate(self.delegate, {first.borrowed(), rate.borrowed()});
            });
        } else {
            c.call(Spec::call_signature, [](const W& self, py::Ref input) {
                return vv::transforms::call_delegate(self.delegate, {input.borrowed()});
            });
        }
        if constexpr (requires { Spec::members(c); }) Spec::members(c);
    }
};
