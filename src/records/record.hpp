// The one reader/writer of records: a field table per record drives reading
// from a JSON value, reading straight from JSON text, and writing JSON text or
// a JSON value.
//
// Usage:
//
//   struct Thing {
//       int32_t id = 0;
//       std::string name;
//       std::optional<std::string> note;
//   };
//   template <>
//   struct vv::records::Def<Thing> {
//       static constexpr const char* name = "Thing";  // "struct Thing" in messages
//       static constexpr auto fields = std::make_tuple(
//           records::field("id", &Thing::id, records::kSkipIfZero, "id"),
//           records::field("name", &Thing::name),
//           records::field("note", &Thing::note, records::kSkipIfNone));
//   };
//
//   Thing t = records::read_value<Thing>(json_value);  // throws records::DecodeError
//   Thing t = records::read_text<Thing>(text);         // ... with " at line {} column {}"
//   std::string body = records::to_text(t);            // {"id":1,"name":"x"}, table order
//   utils::json::Json v = records::to_value(t);               // the same as a value (keys sorted)
//
// Reading follows the rules the services' JSON is read by: keys match exactly,
// other keys are passed over, integers only from JSON integers in range,
// texts only from strings, null only for optional members (std::optional);
// a JSON array of the members in table order is read like the object. The
// first problem ends the read: "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "missing field `{}`" (settled in table
// order after the last member), "duplicate field `{}`" (text only),
// "invalid length {}, expected {}" (array form). Inside the codecs a failure
// is a utils::json::ParseError (the text reader adds its position); the entry
// points hand it on as a DecodeError with the same message.
//
// Member types: integers, bool, double, std::string, utils::json::Json (any value),
// std::optional<T>, std::vector<T>, std::map<std::string, T>, another record
// and records::Untagged<Tag>. Other types join by specialising Codec<T>.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "records/decode_error.hpp"
#include "utils/json.hpp"
#include "utils/json_quote.hpp"

namespace vv::records {

using utils::json::Json;
using utils::json::ParseError;
using utils::json::TextReader;

// Field flags.
enum : unsigned {
    kRequired = 0,
    // A missing key, or a missing trailing element of the array form, leaves
    // the member's initial value.
    kDefault = 1,
    // Writers leave out an empty std::optional.
    kSkipIfNone = 2,
    // Writers leave out an integer that is 0.
    kSkipIfZero = 4,
};

template <class R, class M>
struct Field {
    using Record = R;
    using Member = M;
    const char* key;
    M R::*member;
    unsigned flags;
    const char* attr;  // Python attribute name (see record_methods.hpp), or nullptr
};

template <class R, class M>
constexpr Field<R, M> field(const char* key, M R::*member, unsigned flags = kRequired, const char* attr = nullptr) {
    return Field<R, M>{key, member, flags, attr};
}

// Def<R>: `static constexpr const char* name` and `static constexpr auto
// fields` (a tuple of field(...)), one specialisation per record.
template <class R>
struct Def;

// ---- failure texts -----------------------------------------------------------

ParseError invalid_type(std::string_view found, std::string_view expected);
ParseError invalid_value(std::string_view found, std::string_view expected);
ParseError invalid_length(size_t length, std::string_view expected);
ParseError missing_field(std::string_view key);
ParseError duplicate_field(std::string_view key);

// Runs the reader of an array/object body whose opening bracket was read,
// then reads its closing bracket. A failure without position gets the
// position after the closing bracket would have been read.
template <class F>
void read_enclosed(TextReader& r, bool object, F&& body) {
    try {
        body();
    } catch (const ParseError& e) {
        if (e.positioned()) throw;
        try {
            object ? r.end_map() : r.end_seq();
        } catch (const ParseError&) {
        }
        throw r.positioned(e);
    }
    r.leave();
    object ? r.end_map() : r.end_seq();
}

// The first byte of a value, which must exist.
inline int value_start(TextReader& r) {
    int c = r.skip_ws();
    if (c < 0) throw r.peek_error(utils::json::error::kEofWhileParsingValue);
    return c;
}

// ---- codecs ------------------------------------------------------------------

// Codec<T>: expecting() (the name in messages), from_value(const Json&, T&),
// from_text(TextReader&, T&), to_text(std::string&, const T&), to_value(const T&).
template <class T, class = void>
struct Codec;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static std::string expecting() {
        return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
    }
    static I from_unsigned(uint64_t u) {
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            throw invalid_value("integer `" + std::to_string(u) + "`", expecting());
        return static_cast<I>(u);
    }
    static I from_signed(int64_t i) {
        if (i >= 0) return from_unsigned(static_cast<uint64_t>(i));
        if constexpr (std::is_signed_v<I>)
            if (i >= static_cast<int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(i);
        throw invalid_value("integer `" + std::to_string(i) + "`", expecting());
    }
    static void from_value(const Json& v, I& out) {
        if (v.is_number_unsigned()) out = from_unsigned(v.get<uint64_t>());
        else if (v.is_number_integer()) out = from_signed(v.get<int64_t>());
        else throw invalid_type(utils::json::describe(v), expecting());
    }
    static void from_text(TextReader& r, I& out) {
        int c = value_start(r);
        utils::json::Number n;
        if (c == '-') {
            r.eat();
            n = r.parse_number(false);
        } else if (c >= '0' && c <= '9') {
            n = r.parse_number(true);
        } else {
            throw r.invalid_type(expecting());
        }
        try {
            if (n.kind == utils::json::Number::Unsigned) out = from_unsigned(n.u);
            else if (n.kind == utils::json::Number::Signed) out = from_signed(n.i);
            else throw invalid_type(n.describe(), expecting());
        } catch (const ParseError& e) {
            throw r.positioned(e);
        }
    }
    static void to_text(std::string& out, I v) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, static_cast<size_t>(res.ptr - buf));
    }
    static Json to_value(I v) { return Json(v); }
};

template <>
struct Codec<bool> {
    static std::string expecting() { return "a boolean"; }
    static void from_value(const Json& v, bool& out) {
        if (!v.is_boolean()) throw invalid_type(utils::json::describe(v), expecting());
        out = v.get<bool>();
    }
    static void from_text(TextReader& r, bool& out) {
        int c = value_start(r);
        if (c == 't' || c == 'f') {
            r.eat();
            r.parse_ident(c == 't' ? "rue" : "alse");
            out = c == 't';
            return;
        }
        throw r.invalid_type(expecting());
    }
    static void to_text(std::string& out, bool v) { out += v ? "true" : "false"; }
    static Json to_value(bool v) { return Json(v); }
};

template <>
struct Codec<double> {
    static std::string expecting() { return "f64"; }
    static void from_value(const Json& v, double& out) {
        if (!v.is_number()) throw invalid_type(utils::json::describe(v), expecting());
        out = v.get<double>();
    }
    static void from_text(TextReader& r, double& out) {
        int c = value_start(r);
        utils::json::Number n;
        if (c == '-') {
            r.eat();
            n = r.parse_number(false);
        } else if (c >= '0' && c <= '9') {
            n = r.parse_number(true);
        } else {
            throw r.invalid_type(expecting());
        }
        out = n.kind == utils::json::Number::Unsigned ? static_cast<double>(n.u)
              : n.kind == utils::json::Number::Signed ? static_cast<double>(n.i)
                                                      : n.f;
    }
    // Not finite: null.
    static void to_text(std::string& out, double v) {
        if (std::isfinite(v)) utils::json::append_float(out, v);
        else out += "null";
    }
    static Json to_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
};

template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static void from_value(const Json& v, std::string& out) {
        if (!v.is_string()) throw invalid_type(utils::json::describe(v), expecting());
        out = v.get_ref<const std::string&>();
    }
    static void from_text(TextReader& r, std::string& out) {
        int c = value_start(r);
        if (c != '"') throw r.invalid_type(expecting());
        r.eat();
        r.parse_string(out);
    }
    static void to_text(std::string& out, const std::string& v) { utils::json::append_quoted(out, v); }
    static Json to_value(const std::string& v) { return Json(v); }
};

// Any JSON value, kept as read.
template <>
struct Codec<Json> {
    static std::string expecting() { return "any valid JSON value"; }
    static void from_value(const Json& v, Json& out) { out = v; }
    static void from_text(TextReader& r, Json& out) { out = r.parse_value(); }
    static void to_text(std::string& out, const Json& v) { utils::json::append_json(out, v); }
    static Json to_value(const Json& v) { return v; }
};

// Absent when missing or null.
template <class T>
struct Codec<std::optional<T>> {
    static std::string expecting() { return Codec<T>::expecting(); }
    static void from_value(const Json& v, std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        T inner{};
        Codec<T>::from_value(v, inner);
        out = std::move(inner);
    }
    static void from_text(TextReader& r, std::optional<T>& out) {
        if (r.skip_ws() == 'n') {
            r.eat();
            r.parse_ident("ull");
            out.reset();
            return;
        }
        T inner{};
        Codec<T>::from_text(r, inner);
        out = std::move(inner);
    }
    static void to_text(std::string& out, const std::optional<T>& v) {
        if (v) Codec<T>::to_text(out, *v);
        else out += "null";
    }
    static Json to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Json(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expecting() { return "a sequence"; }
    static void from_value(const Json& v, std::vector<T>& out) {
        if (!v.is_array()) throw invalid_type(utils::json::describe(v), expecting());
        out.clear();
        out.reserve(v.size());
        for (const Json& e : v) {
            out.emplace_back();
            Codec<T>::from_value(e, out.back());
        }
    }
    static void from_text(TextReader& r, std::vector<T>& out) {
        int c = value_start(r);
        if (c != '[') throw r.invalid_type(expecting());
        r.enter();
        r.eat();
        out.clear();
        read_enclosed(r, false, [&] {
            bool first = true;
            while (r.next_element(first)) {
                out.emplace_back();
                Codec<T>::from_text(r, out.back());
            }
        });
    }
    static void to_text(std::string& out, const std::vector<T>& v) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            Codec<T>::to_text(out, v[i]);
        }
        out += ']';
    }
    static Json to_value(const std::vector<T>& v) {
        Json a = Json::array();
        for (const T& e : v) a.push_back(Codec<T>::to_value(e));
        return a;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string expecting() { return "a map"; }
    static void from_value(const Json& v, std::map<std::string, T>& out) {
        if (!v.is_object()) throw invalid_type(utils::json::describe(v), expecting());
        out.clear();
        for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) Codec<T>::from_value(value, out[key]);
    }
    static void from_text(TextReader& r, std::map<std::string, T>& out) {
        int c = value_start(r);
        if (c != '{') throw r.invalid_type(expecting());
        r.enter();
        r.eat();
        out.clear();
        read_enclosed(r, true, [&] {
            bool first = true;
            std::string key;
            while (r.next_key(first, key)) {
                r.object_colon();
                T value{};
                Codec<T>::from_text(r, value);
                out[key] = std::move(value);  // a repeated key keeps its last value
            }
        });
    }
    static void to_text(std::string& out, const std::map<std::string, T>& v) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : v) {
            if (!first) out += ',';
            first = false;
            utils::json::append_quoted(out, key);
            out += ':';
            Codec<T>::to_text(out, value);
        }
        out += '}';
    }
    static Json to_value(const std::map<std::string, T>& v) {
        Json o = Json::object();
        for (const auto& [key, value] : v) o[key] = Codec<T>::to_value(value);
        return o;
    }
};

// ---- records -----------------------------------------------------------------

template <class R>
inline constexpr size_t field_count_v = std::tuple_size_v<std::decay_t<decltype(Def<R>::fields)>>;

template <class R, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, Def<R>::fields);
}

// f(field) for the field at runtime index i.
template <class R, class F>
void with_field(size_t i, F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) { ((i == I ? (f(std::get<I>(Def<R>::fields)), 0) : 0), ...); }
    (std::make_index_sequence<field_count_v<R>>{});
}

template <class R>
int field_index(std::string_view key) {
    static const std::array<std::string_view, field_count_v<R>> keys = [] {
        std::array<std::string_view, field_count_v<R>> k{};
        size_t i = 0;
        for_each_field<R>([&](const auto& f) { k[i++] = f.key; });
        return k;
    }();
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return static_cast<int>(i);
    return -1;
}

template <class R>
std::string struct_name() {
    return std::string("struct ") + Def<R>::name;
}

template <class R>
std::string struct_with_elements() {
    return struct_name<R>() + " with " + std::to_string(field_count_v<R>) + " elements";
}

// Members that were not fed, in table order: defaults stay, optionals are
// absent, the first other one is missing.
template <class R>
void settle_missing(const std::array<bool, field_count_v<R>>& fed) {
    size_t i = 0;
    for_each_field<R>([&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        if (!fed[i++] && !(f.flags & kDefault) && !is_optional_v<M>) throw missing_field(f.key);
    });
}

template <class R>
void read_record(const Json& v, R& out) {
    if (v.is_object()) {
        std::array<bool, field_count_v<R>> fed{};
        for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
            int i = field_index<R>(key);
            if (i < 0) continue;
            with_field<R>(static_cast<size_t>(i), [&](const auto& f) {
                using M = typename std::decay_t<decltype(f)>::Member;
                Codec<M>::from_value(value, out.*f.member);
            });
            fed[static_cast<size_t>(i)] = true;
        }
        settle_missing<R>(fed);
    } else if (v.is_array()) {
        const auto& a = v.get_ref<const Json::array_t&>();
        size_t i = 0, next = 0;
        for_each_field<R>([&](const auto& f) {
            using M = typename std::decay_t<decltype(f)>::Member;
            if (next < a.size()) Codec<M>::from_value(a[next++], out.*f.member);
            else if (!(f.flags & kDefault)) throw invalid_length(i, struct_with_elements<R>());
            ++i;
        });
        if (next < a.size()) throw invalid_length(a.size(), "fewer elements in array");
    } else {
        throw invalid_type(utils::json::describe(v), struct_name<R>());
    }
}

template <class R>
void read_record(TextReader& r, R& out) {
    int c = value_start(r);
    if (c == '{') {
        r.enter();
        r.eat();
        read_enclosed(r, true, [&] {
            std::array<bool, field_count_v<R>> fed{};
            bool first = true;
            std::string key;
            while (r.next_key(first, key)) {
                int i = field_index<R>(key);
                if (i < 0) {
                    r.object_colon();
                    r.ignore_value();
                    continue;
                }
                if (fed[static_cast<size_t>(i)]) throw duplicate_field(key);
                r.object_colon();
                with_field<R>(static_cast<size_t>(i), [&](const auto& f) {
                    using M = typename std::decay_t<decltype(f)>::Member;
                    Codec<M>::from_text(r, out.*f.member);
                });
                fed[static_cast<size_t>(i)] = true;
            }
            settle_missing<R>(fed);
        });
    } else if (c == '[') {
        r.enter();
        r.eat();
        read_enclosed(r, false, [&] {
            bool first = true, ended = false;
            size_t i = 0;
            for_each_field<R>([&](const auto& f) {
                using M = typename std::decay_t<decltype(f)>::Member;
                if (!ended && r.next_element(first)) Codec<M>::from_text(r, out.*f.member);
                else if (ended = true; !(f.flags & kDefault)) throw invalid_length(i, struct_with_elements<R>());
                ++i;
            });
        });
    } else {
        throw r.invalid_type(struct_name<R>());
    }
}

template <class R, class F>
void for_each_written(const R& v, F&& f) {
    for_each_field<R>([&](const auto& field) {
        using M = typename std::decay_t<decltype(field)>::Member;
        const M& m = v.*field.member;
        if constexpr (is_optional_v<M>) {
            if ((field.flags & kSkipIfNone) && !m) return;
        }
        if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
            if ((field.flags & kSkipIfZero) && m == 0) return;
        }
        f(field.key, m);
    });
}

template <class R>
struct Codec<R, std::void_t<decltype(Def<R>::fields)>> {
    static std::string expecting() { return struct_name<R>(); }
    static void from_value(const Json& v, R& out) { read_record(v, out); }
    static void from_text(TextReader& r, R& out) { read_record(r, out); }
    static void to_text(std::string& out, const R& v) {
        out += '{';
        bool first = true;
        for_each_written(v, [&](const char* key, const auto& m) {
            if (!first) out += ',';
            first = false;
            utils::json::append_quoted(out, key);
            out += ':';
            Codec<std::decay_t<decltype(m)>>::to_text(out, m);
        });
        out += '}';
    }
    static Json to_value(const R& v) {
        Json o = Json::object();
        for_each_written(
            v, [&](const char* key, const auto& m) { o[key] = Codec<std::decay_t<decltype(m)>>::to_value(m); });
        return o;
    }
};

// ---- untagged values ---------------------------------------------------------

// A JSON value read by shape alone, trying in order: string, 32-bit integer,
// float (any other number), boolean, list of strings, of 32-bit integers, of
// numbers (as floats), of booleans, and a map from string to the same type.
// Anything else (null, mixed lists, lists of lists or objects) is refused
// with "data did not match any variant of untagged enum {Tag::name}".
template <class Tag>
class Untagged {
public:
    using Map = std::vector<std::pair<std::string, Untagged>>;  // in key order
    enum Kind { String, Integer, Float, Bool, StringList, IntegerList, FloatList, BoolList, MapKind };

    Untagged() = default;
    static Untagged read(const Json& v) {
        Untagged out;
        if (!out.try_read(v))
            throw ParseError(std::string("data did not match any variant of untagged enum ") + Tag::name, 0, 0);
        return out;
    }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    template <class T>
    const T& get() const {
        return std::get<T>(v_);
    }

    // Compact JSON text; a float always has a fraction or an exponent, and
    // one that is not finite is null.
    void write(std::string& out) const {
        switch (kind()) {
            case String: utils::json::append_quoted(out, std::get<std::string>(v_)); break;
            case Integer: Codec<int32_t>::to_text(out, std::get<int32_t>(v_)); break;
            case Float: Codec<double>::to_text(out, std::get<double>(v_)); break;
            case Bool: out += std::get<bool>(v_) ? "true" : "false"; break;
            case StringList:
                Codec<std::vector<std::string>>::to_text(out, std::get<std::vector<std::string>>(v_));
                break;
            case IntegerList: Codec<std::vector<int32_t>>::to_text(out, std::get<std::vector<int32_t>>(v_)); break;
            case FloatList: Codec<std::vector<double>>::to_text(out, std::get<std::vector<double>>(v_)); break;
            case BoolList: Codec<std::vector<bool>>::to_text(out, std::get<std::vector<bool>>(v_)); break;
            case MapKind: {
                out += '{';
                bool first = true;
                for (const auto& [key, value] : std::get<Map>(v_)) {
                    if (!first) out += ',';
                    first = false;
                    utils::json::append_quoted(out, key);
                    out += ':';
                    value.write(out);
                }
                out += '}';
                break;
            }
        }
    }

    Json to_value() const {
        switch (kind()) {
            case String: return Json(std::get<std::string>(v_));
            case Integer: return Json(std::get<int32_t>(v_));
            case Float: return Codec<double>::to_value(std::get<double>(v_));
            case Bool: return Json(std::get<bool>(v_));
            case StringList: return Codec<std::vector<std::string>>::to_value(std::get<std::vector<std::string>>(v_));
            case IntegerList: return Codec<std::vector<int32_t>>::to_value(std::get<std::vector<int32_t>>(v_));
            case FloatList: return Codec<std::vector<double>>::to_value(std::get<std::vector<double>>(v_));
            case BoolList: return Codec<std::vector<bool>>::to_value(std::get<std::vector<bool>>(v_));
            case MapKind: {
                Json o = Json::object();
                for (const auto& [key, value] : std::get<Map>(v_)) o[key] = value.to_value();
                return o;
            }
        }
        return Json();
    }

private:
    static bool is_i32(const Json& e) {
        return (e.is_number_unsigned() && e.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)) ||
               (e.is_number_integer() && !e.is_number_unsigned() && e.get<int64_t>() >= INT32_MIN &&
                e.get<int64_t>() <= INT32_MAX);
    }
    template <class T, class Pred, class Conv>
    bool try_list(const Json& v, Pred pred, Conv conv) {
        for (const Json& e : v)
            if (!pred(e)) return false;
        std::vector<T> list;
        list.reserve(v.size());
        for (const Json& e : v) list.push_back(conv(e));
        v_ = std::move(list);
        return true;
    }
    bool try_read(const Json& v) {
        if (v.is_string()) v_ = v.get<std::string>();
        else if (is_i32(v)) v_ = static_cast<int32_t>(v.get<int64_t>());
        else if (v.is_number()) v_ = v.get<double>();
        else if (v.is_boolean()) v_ = v.get<bool>();
        else if (v.is_array()) {
            return try_list<std::string>(
                       v, [](const Json& e) { return e.is_string(); },
                       [](const Json& e) { return e.get<std::string>(); }) ||
                   try_list<int32_t>(v, is_i32, [](const Json& e) { return static_cast<int32_t>(e.get<int64_t>()); }) ||
                   try_list<double>(
                       v, [](const Json& e) { return e.is_number(); }, [](const Json& e) { return e.get<double>(); }) ||
                   try_list<bool>(
                       v, [](const Json& e) { return e.is_boolean(); }, [](const Json& e) { return e.get<bool>(); });
        } else if (v.is_object()) {
            Map map;
            map.reserve(v.size());
            for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
                map.emplace_back(key, Untagged());
                if (!map.back().second.try_read(value)) return false;
            }
            v_ = std::move(map);
        } else {
            return false;
        }
        return true;
    }

    std::variant<std::string, int32_t, double, bool, std::vector<std::string>, std::vector<int32_t>,
                 std::vector<double>, std::vector<bool>, Map>
        v_;
};

template <class Tag>
struct Codec<Untagged<Tag>> {
    static std::string expecting() { return Tag::name; }
    static void from_value(const Json& v, Untagged<Tag>& out) { out = Untagged<Tag>::read(v); }
    // The value is read whole first; a mismatch has no position of its own.
    static void from_text(TextReader& r, Untagged<Tag>& out) { out = Untagged<Tag>::read(r.parse_value()); }
    static void to_text(std::string& out, const Untagged<Tag>& v) { v.write(out); }
    static Json to_value(const Untagged<Tag>& v) { return v.to_value(); }
};

// ---- entry points ------------------------------------------------------------

// T from a JSON value; throws DecodeError.
template <class T>
T read_value(const Json& v) {
    T out{};
    try {
        Codec<T>::from_value(v, out);
    } catch (const ParseError& e) {
        throw DecodeError(e.what());
    }
    return out;
}

// T from JSON text (only white space may follow the value); throws
// DecodeError, its message ending in " at line {} column {}".
template <class T>
T read_text(std::string_view text) {
    TextReader r(text);
    T out{};
    try {
        Codec<T>::from_text(r, out);
        r.end();
    } catch (const ParseError& e) {
        throw DecodeError(e.what());
    }
    return out;
}

// Compact JSON text, members in table order.
template <class T>
void write_text(std::string& out, const T& v) {
    Codec<T>::to_text(out, v);
}

template <class T>
std::string to_text(const T& v) {
    std::string out;
    Codec<T>::to_text(out, v);
    return out;
}

// A JSON value (objects keep their keys sorted).
template <class T>
Json to_value(const T& v) {
    return Codec<T>::to_value(v);
}

}  // namespace vv::records
