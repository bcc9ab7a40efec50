// The Python half of the record codec: the field table that drives the JSON
// side also names the read-only attributes of a record's Python class.
//
//   records::add_getters(class_builder);  // in a ClassDef<R>::define
#pragma once

#include <tuple>
#include <utility>

#include "py/class.hpp"
#include "records/record.hpp"

namespace vv::records {

// Read-only Python attributes for the fields that name one, in table order;
// each read builds a new Python value from the member.
template <class R>
void add_getters(py::ClassBuilder<R>& c) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                constexpr auto f = std::get<I>(Def<R>::fields);
                if constexpr (f.attr != nullptr)
                    c.getter(f.attr, nullptr, [](const R& r) { return r.*(std::get<I>(Def<R>::fields).member); });
            }(),
            ...);
    }
    (std::make_index_sequence<field_count_v<R>>{});
}

}  // namespace vv::records
