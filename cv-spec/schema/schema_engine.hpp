// The generic reader and writer of typed spec records. Included only by the .cpp files that
// define record tables (and by tests); everyone else uses cv-spec/schema.hpp.
//
// A record type T is described by a specialisation of `Schema<T>` holding its name and a
// constexpr tuple of fields (key, member, required or defaulted, write rule), in declaration
// order. An enumeration is described by `Schema<E>` holding its name and its variant names.
// Every C++ type has one `Codec<T>` with `read(json&, PathStack&)` and `write(const T&)`; the
// member's type alone picks the reader.
//
// Reading consumes the JSON value. The path of the value being read is a small stack of views
// into the JSON keys; a refusal throws SchemaReadError at once with a snapshot of that stack, so
// the innermost failing value's path is the one reported and nothing is formatted while reading
// succeeds.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cv-core/agent_kind.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-spec/schema/schema.hpp"
#include "cv-spec/schema/schema_errors.hpp"
#include "cv-spec/schema/schema_test_values.hpp"

namespace cv::spec::schema {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Path stack

class PathStack {
  public:
    struct Seg {
        PathSegment::Kind kind;
        std::uint64_t index;
        std::string_view text;
    };

    void push_key(std::string_view key) { push({PathSegment::Kind::Key, 0, key}); }
    void push_variant(std::string_view name) { push({PathSegment::Kind::Variant, 0, name}); }
    void push_index(std::uint64_t i) { push({PathSegment::Kind::Index, i, {}}); }
    void pop() noexcept {
        if (size_ > inline_.size()) overflow_.pop_back();
        --size_;
    }
    std::size_t size() const noexcept { return size_; }

    ErrorPath snapshot() const {
        ErrorPath out;
        out.reserve(size_);
        for (std::size_t i = 0; i < size_; ++i) {
            const Seg& s = i < inline_.size() ? inline_[i] : overflow_[i - inline_.size()];
            out.push_back(PathSegment{s.kind, s.index, std::string(s.text)});
        }
        return out;
    }

  private:
    void push(Seg s) {
        if (size_ < inline_.size()) {
            inline_[size_] = s;
        } else {
            overflow_.push_back(s);
        }
        ++size_;
    }

    std::array<Seg, 64> inline_{};
    std::size_t size_ = 0;
    std::vector<Seg> overflow_;
};

// Pops the segment pushed just before it, also while an error unwinds.
class PathScope {
  public:
    PathScope(PathStack& stack, std::string_view key) : stack_(stack) { stack.push_key(key); }
    PathScope(PathStack& stack, std::uint64_t index) : stack_(stack) { stack.push_index(index); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;
    ~PathScope() { stack_.pop(); }

  private:
    PathStack& stack_;
};

// Refuses the value at the stack's current position.
[[noreturn]] inline void fail(const PathStack& path, std::string message) {
    throw SchemaReadError(std::move(message), path.snapshot());
}
[[noreturn]] inline void fail_type(const PathStack& path, const Json& found, std::string_view expected) {
    fail(path, invalid_type_text(describe_json_value(found), expected));
}

// ---------------------------------------------------------------------------------------------
// Descriptors

enum class Need : std::uint8_t { Required, Default };
// Always: the key is always written. OmitDefault: left out when the member equals its default
// (none, empty, false, 0, or the stated default value).
enum class Write : std::uint8_t { Always, OmitDefault };

template <class>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
    using Record = C;
    using Type = M;
};

template <auto Member>
struct Field {
    static constexpr auto member = Member;
    using Type = typename MemberTraits<decltype(Member)>::Type;
    std::string_view key;
    Need need;
    Write write;
};

// A required field (always written).
template <auto M>
constexpr Field<M> req(std::string_view key) {
    return {key, Need::Required, Write::Always};
}
// A field with a default, left out when it holds it.
template <auto M>
constexpr Field<M> opt(std::string_view key) {
    return {key, Need::Default, Write::OmitDefault};
}
// A field with a default, always written.
template <auto M>
constexpr Field<M> always(std::string_view key) {
    return {key, Need::Default, Write::Always};
}

// Specialised per record (name, fields) and per enumeration (name, names).
template <class T>
struct Schema;

template <class T>
concept RecordSchema = requires {
    Schema<T>::name;
    Schema<T>::fields;
};
template <class T>
concept EnumSchema = std::is_enum_v<T> && requires {
    Schema<T>::name;
    Schema<T>::names;
};

template <class T>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Schema<T>::fields)>>;

template <class T>
constexpr auto field_keys() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      Schema<T>::fields);
}
template <class T>
inline constexpr auto keys_of = field_keys<T>();

template <class T>
constexpr auto field_required() {
    return std::apply(
        [](const auto&... f) { return std::array<bool, sizeof...(f)>{(f.need == Need::Required)...}; },
        Schema<T>::fields);
}
template <class T>
inline constexpr auto required_of = field_required<T>();

// The value a record holds before any field is read: the in-class initialisers.
template <class T>
const T& default_record() {
    static const T value{};
    return value;
}

template <class T>
struct Codec;

// Matches `key` byte for byte against `names`; -1 when none is equal.
template <std::size_t N>
constexpr int find_name(const std::array<std::string_view, N>& names, std::string_view key) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) return static_cast<int>(i);
    }
    return -1;
}

// The spelling of an enumeration value.
template <EnumSchema E>
std::string_view enum_name(E value) noexcept {
    return Schema<E>::names[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------------------------
// Scalars and free JSON values

template <>
struct Codec<std::string> {
    static std::string read(Json& v, PathStack& p) {
        if (!v.is_string()) fail_type(p, v, "a string");
        return std::move(v.get_ref<std::string&>());
    }
    static Json write(const std::string& s) { return Json(s); }
};

template <>
struct Codec<bool> {
    static bool read(Json& v, PathStack& p) {
        if (!v.is_boolean()) fail_type(p, v, "a boolean");
        return v.get<bool>();
    }
    static Json write(bool b) { return Json(b); }
};

// Unsigned integers: integers only (8080.0 is refused), in range.
template <class U>
requires(std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::uint32_t>) struct Codec<U> {
    static constexpr std::string_view expected = sizeof(U) == 2 ? "u16" : "u32";
    static U read(Json& v, PathStack& p) {
        std::uint64_t n = 0;
        if (v.is_number_unsigned()) {
            n = v.get_ref<const std::uint64_t&>();
        } else if (v.is_number_integer()) {
            const std::int64_t s = v.get_ref<const std::int64_t&>();
            if (s < 0) fail(p, invalid_value_text(describe_json_value(v), expected));
            n = static_cast<std::uint64_t>(s);
        } else {
            fail_type(p, v, expected);
        }
        if (n > std::numeric_limits<U>::max()) fail(p, invalid_value_text(describe_json_value(v), expected));
        return static_cast<U>(n);
    }
    static Json write(U n) { return Json(static_cast<std::uint64_t>(n)); }
};

// A double written back: NaN and infinities become null.
inline Json double_to_json(double d) {
    return std::isfinite(d) ? Json(d) : Json(nullptr);
}

template <>
struct Codec<double> {
    static double read(Json& v, PathStack& p) {
        if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const std::uint64_t&>());
        if (v.is_number_integer()) return static_cast<double>(v.get_ref<const std::int64_t&>());
        if (v.is_number_float()) return v.get_ref<const double&>();
        fail_type(p, v, "f64");
    }
    static Json write(double d) { return double_to_json(d); }
};

// Any JSON value, kept as it is but for non-finite doubles (null) and integer kinds (unsigned
// when not negative). Never refuses anything.
inline void settle_json(Json& v) {
    switch (v.type()) {
        case Json::value_t::number_float:
            if (!std::isfinite(v.get_ref<const double&>())) v = nullptr;
            break;
        case Json::value_t::number_integer:
            if (const std::int64_t s = v.get_ref<const std::int64_t&>(); s >= 0)
                v = static_cast<std::uint64_t>(s);
            break;
        case Json::value_t::array:
            for (Json& e : v.get_ref<Json::array_t&>()) settle_json(e);
            break;
        case Json::value_t::object:
            for (auto& [k, e] : v.get_ref<Json::object_t&>()) settle_json(e);
            break;
        default:
            break;
    }
}

// The exact copy written back: integer kinds kept, non-finite doubles as null.
inline Json copy_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_float:
            return double_to_json(v.get_ref<const double&>());
        case Json::value_t::array: {
            Json out = Json::array();
            auto& arr = out.get_ref<Json::array_t&>();
            arr.reserve(v.size());
            for (const Json& e : v.get_ref<const Json::array_t&>()) arr.push_back(copy_json(e));
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            auto& obj = out.get_ref<Json::object_t&>();
            for (const auto& [k, e] : v.get_ref<const Json::object_t&>())
                obj.emplace_hint(obj.end(), k, copy_json(e));
            return out;
        }
        default:
            return v;
    }
}

template <>
struct Codec<Json> {
    static Json read(Json& v, PathStack&) {
        settle_json(v);
        return std::move(v);
    }
    static Json write(const Json& v) { return copy_json(v); }
};

// ---------------------------------------------------------------------------------------------
// Optional values, lists and maps keyed by text

template <class T>
struct Codec<std::optional<T>> {
    static std::optional<T> read(Json& v, PathStack& p) {
        if (v.is_null()) return std::nullopt;
        return Codec<T>::read(v, p);
    }
    // Record writers never pass an absent value; it would be null.
    static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(nullptr); }
};

inline constexpr std::size_t list_reservation_bytes = 1'048'576;

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> read(Json& v, PathStack& p) {
        if (!v.is_array()) fail_type(p, v, "a sequence");
        auto& arr = v.get_ref<Json::array_t&>();
        std::vector<T> out;
        const std::size_t cap = list_reservation_bytes / sizeof(T);
        if (!arr.empty()) out.reserve(arr.size() < cap ? arr.size() : cap);
        for (std::size_t i = 0; i < arr.size(); ++i) {
            PathScope at(p, static_cast<std::uint64_t>(i));
            out.push_back(Codec<T>::read(arr[i], p));
        }
        return out;
    }
    static Json write(const std::vector<T>& list) {
        Json out = Json::array();
        auto& arr = out.get_ref<Json::array_t&>();
        arr.reserve(list.size());
        for (const T& e : list) arr.push_back(Codec<T>::write(e));
        return out;
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static std::map<std::string, T> read(Json& v, PathStack& p) {
        if (!v.is_object()) fail_type(p, v, "a map");
        std::map<std::string, T> out;
        for (auto& [key, value] : v.get_ref<Json::object_t&>()) {
            PathScope at(p, std::string_view(key));
            out.emplace_hint(out.end(), key, Codec<T>::read(value, p));
        }
        return out;
    }
    static Json write(const std::map<std::string, T>& map) {
        Json out = Json::object();
        auto& obj = out.get_ref<Json::object_t&>();
        for (const auto& [k, e] : map) obj.emplace_hint(obj.end(), k, Codec<T>::write(e));
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Enumerations: a string, or an object whose one key is the name and whose value is null.

template <EnumSchema E>
struct Codec<E> {
    static E read(Json& v, PathStack& p) {
        constexpr auto& names = Schema<E>::names;
        if (v.is_string()) return match(v.get_ref<const std::string&>(), p);
        if (v.is_object()) {
            auto& obj = v.get_ref<Json::object_t&>();
            if (obj.size() != 1) fail(p, invalid_value_text("map", "map with a single key"));
            auto& [name, contents] = *obj.begin();
            const E e = match(name, p);
            if (!contents.is_null()) {
                p.push_variant(name);
                fail_type(p, contents, "unit");
            }
            return e;
        }
        (void)names;
        fail_type(p, v, "string or map");
    }
    static Json write(E e) { return Json(std::string(enum_name(e))); }

  private:
    static E match(std::string_view name, PathStack& p) {
        const int i = find_name(Schema<E>::names, name);
        if (i < 0) fail(p, unknown_variant_text(name, Schema<E>::names));
        return static_cast<E>(i);
    }
};

template <>
struct Schema<core::AgentKind> {
    static constexpr std::string_view name = "AgentKind";
    static constexpr std::array<std::string_view, 6> names = {"telegraf", "elastic-agent", "corvalith-agent",
                                                              "vector",   "logstash",      "alloy"};
};

// ---------------------------------------------------------------------------------------------
// Hand-read value types: read from the value's JSON form, refused with their own messages.

template <class T, T (*Read)(const Json&), Json (*Write)(const T&)>
struct HandCodec {
    static T read(Json& v, PathStack& p) {
        try {
            return Read(v);
        } catch (const Error& e) {
            fail(p, e.full_text());
        }
    }
    static Json write(const T& value) { return copy_json(Write(value)); }
};

inline Json write_evidence_mode(const EvidenceMode& m) {
    return serialize_evidence_mode(m);
}
inline Json write_selector(const core::Selector& s) {
    return core::selector_to_json(s);
}

template <>
struct Codec<core::Selector> : HandCodec<core::Selector, &core::parse_selector_table, &write_selector> {};
template <>
struct Codec<ParamString> : HandCodec<ParamString, &deserialize_param_string, &param_string_to_json> {};
template <>
struct Codec<TestSecret> : HandCodec<TestSecret, &deserialize_test_secret, &test_secret_to_json> {};
template <>
struct Codec<FileContent> : HandCodec<FileContent, &deserialize_file_content, &file_content_to_json> {};
template <>
struct Codec<EvidenceMode> : HandCodec<EvidenceMode, &deserialize_evidence_mode, &write_evidence_mode> {};

// ---------------------------------------------------------------------------------------------
// Records: a table keyed by field name, or an array of the field values in declaration order.

template <class T, std::size_t I>
void read_field(T& record, Json& value, PathStack& p) {
    using F = std::remove_cvref_t<decltype(std::get<I>(Schema<T>::fields))>;
    record.*F::member = Codec<typename F::Type>::read(value, p);
}

template <class T, std::size_t... I>
constexpr auto field_readers(std::index_sequence<I...>) {
    return std::array<void (*)(T&, Json&, PathStack&), sizeof...(I)>{&read_field<T, I>...};
}

template <RecordSchema T>
struct Codec<T> {
    static constexpr std::size_t n = field_count<T>;
    static_assert(n <= 32, "a record has at most 32 fields");
    static constexpr auto readers = field_readers<T>(std::make_index_sequence<n>{});

    static T read(Json& v, PathStack& p) {
        if (v.is_object()) return from_object(v.get_ref<Json::object_t&>(), p);
        if (v.is_array()) return from_array(v.get_ref<Json::array_t&>(), p);
        fail_type(p, v, struct_expected_text(Schema<T>::name));
    }

    static T from_object(Json::object_t& obj, PathStack& p) {
        T record{};
        std::uint32_t seen = 0;
        for (auto& [key, value] : obj) {
            PathScope at(p, std::string_view(key));
            const int i = find_name(keys_of<T>, key);
            if (i < 0) fail(p, unknown_field_text(key, keys_of<T>));
            readers[static_cast<std::size_t>(i)](record, value, p);
            seen |= std::uint32_t{1} << i;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (required_of<T>[i] && (seen & (std::uint32_t{1} << i)) == 0)
                fail(p, missing_field_text(keys_of<T>[i]));
        }
        return record;
    }

    static T from_array(Json::array_t& arr, PathStack& p) {
        T record{};
        for (std::size_t i = 0; i < n; ++i) {
            if (i < arr.size()) {
                PathScope at(p, static_cast<std::uint64_t>(i));
                readers[i](record, arr[i], p);
            } else if (required_of<T>[i]) {
                fail(p, invalid_length_text(i, struct_array_expected_text(Schema<T>::name, n)));
            }
        }
        if (arr.size() > n) fail(p, invalid_length_text(arr.size(), "fewer elements in array"));
        return record;
    }

    static Json write(const T& record) {
        Json out = Json::object();
        auto& obj = out.get_ref<Json::object_t&>();
        std::apply([&](const auto&... f) { (write_field(obj, record, f), ...); }, Schema<T>::fields);
        return out;
    }

  private:
    template <class F>
    static void write_field(Json::object_t& obj, const T& record, const F& f) {
        const auto& value = record.*F::member;
        if (f.write == Write::OmitDefault && value == default_record<T>().*F::member) return;
        obj.insert_or_assign(std::string(f.key), Codec<typename F::Type>::write(value));
    }
};

}  // namespace cv::spec::schema

namespace cv::spec {

template <class T>
T read_spec_part(nlohmann::json value) {
    schema::PathStack path;
    return schema::Codec<T>::read(value, path);
}

template <class T>
T parse_spec_value(const nlohmann::json& value) {
    try {
        return read_spec_part<T>(value);
    } catch (const SchemaReadError& e) {
        throw Error(e.rendered());
    }
}

template <class T>
nlohmann::json write_spec_part(const T& value) {
    return schema::Codec<T>::write(value);
}

// Makes the entry points of T in the file that defines T's table.
#define CV_SPEC_SCHEMA_ENTRY(T)                            \
    template T read_spec_part<T>(nlohmann::json);          \
    template T parse_spec_value<T>(const nlohmann::json&); \
    template nlohmann::json write_spec_part<T>(const T&)

}  // namespace cv::spec

#include "cv-spec/schema/schema_entries.hpp"
