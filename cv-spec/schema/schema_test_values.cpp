/*
 * Reads and writes the test values whose JSON can take more than one shape: file contents,
 * evidence modes, secrets and strings that may refer to a parameter. The readers check the shape
 * and throw Error on a mismatch, and the writers produce shapes that the readers accept. Base64
 * text and parameter references are stored as given; decode_file_content and resolve_param_string
 * turn them into final text later, so a bad encoding or an unknown parameter shows up only then.
 */
#include "cv-spec/schema/schema_test_values.hpp"

#include <nlohmann/json.hpp>

#include "cv-core/base64.hpp"
#include "cv-core/error.hpp"

namespace cv::spec {

namespace {

using json = nlohmann::json;

constexpr std::string_view file_message = "a file is { text = \"\u2026\" } or { base64 = \"\u2026\" }";
constexpr std::string_view evidence_message = "evidence is \"off\", \"failure\", \"trace\" or \"always\"";
constexpr std::string_view secret_message = "a secret is { secretRef = \"<Secret>\" } or { required = true }";
constexpr std::string_view param_message =
    "expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }";

// The one member of an object with exactly one member, or null.
const json::object_t::value_type* single_member(const json& value) {
    // The type test must come first: in nlohmann::json a plain string also has size 1, and get_ref
    // to an object would throw on it. The pointer returned leads into `value` and is valid only
    // while that lives unchanged.
    if (!value.is_object() || value.size() != 1) return nullptr;
    return &*value.get_ref<const json::object_t&>().begin();
}

}  // namespace

FileContent deserialize_file_content(const json& value) {
    // An object with both `text` and `base64` has two members and is refused, as is { text = 5 }.
    // The base64 characters are not examined here.
    if (const auto* m = single_member(value); m != nullptr && m->second.is_string()) {
        if (m->first == "text") return {FileContent::Form::Text, m->second.get<std::string>()};
        if (m->first == "base64") return {FileContent::Form::Base64, m->second.get<std::string>()};
    }
    throw Error(std::string(file_message));
}

EvidenceMode deserialize_evidence_mode(const json& value) {
    // Without this test, get_ref would throw the JSON library's own type error for a number or a
    // table.
    if (!value.is_string()) throw Error(std::string(evidence_message));
    return evidence_mode_from_str(value.get_ref<const std::string&>());
}

TestSecret deserialize_test_secret(const json& value) {
    if (const auto* m = single_member(value)) {
        if (m->first == "secretRef" && m->second.is_string()) return {m->second.get<std::string>()};
        // { required = false } is refused, because an empty secret_ref is the stored form of
        // required = true and leaves no room for it.
        if (m->first == "required" && m->second.is_boolean() && m->second.get<bool>()) return {std::nullopt};
    }
    throw Error(std::string(secret_message));
}

ParamString deserialize_param_string(const json& value) {
    if (value.is_string()) return ParamString::plain(value.get<std::string>());
    if (value.is_object()) {
        const json* param = nullptr;
        const json* format = nullptr;
        bool ok = true;
        // Keys may come in either order. The null pointers record absence, so { format = "x" }
        // without `param` fails, and one unknown key spoils the whole object.
        for (const auto& [k, v] : value.get_ref<const json::object_t&>()) {
            if (k == "param") {
                param = &v;
            } else if (k == "format") {
                format = &v;
            } else {
                ok = false;
            }
        }
        if (ok && param != nullptr && param->is_string() && (format == nullptr || format->is_string())) {
            std::optional<std::string> fmt;
            if (format != nullptr) fmt = format->get<std::string>();
            return ParamString::param(param->get<std::string>(), std::move(fmt));
        }
    }
    throw Error(std::string(param_message));
}

json file_content_to_json(const FileContent& value) {
    json out = json::object();
    out[value.form == FileContent::Form::Text ? "text" : "base64"] = value.data;
    return out;
}

json serialize_evidence_mode(EvidenceMode mode) {
    return json(std::string(evidence_mode_name(mode)));
}

json test_secret_to_json(const TestSecret& value) {
    json out = json::object();
    if (value.secret_ref) {
        out["secretRef"] = *value.secret_ref;
    } else {
        out["required"] = true;
    }
    return out;
}

// Plain text becomes a bare string and not an object. `format` is left out when unset, since the
// reader refuses a null there.
json param_string_to_json(const ParamString& value) {
    if (!value.is_param) return json(value.text);
    json out = json::object();
    out["param"] = value.text;
    if (value.format) out["format"] = *value.format;
    return out;
}

std::string decode_file_content(const FileContent& value) {
    if (value.form == FileContent::Form::Text) return value.data;
    std::string compact;
    compact.reserve(value.data.size());
    for (const char c : value.data) {
        // Lets encoded text be wrapped and indented: "aGVs", a line break and "bG8=" are joined to
        // "aGVsbG8=", which decodes to "hello".
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
        compact += c;
    }
    try {
        return core::decode_base64(compact);
    } catch (const core::Base64Error& e) {
        throw Error("base64 does not decode: " + e.message());
    }
}

std::optional<std::string> resolve_param_string(const ParamString& value,
                                                const std::map<std::string, json>& params) {
    if (!value.is_param) return value.text;
    const auto it = params.find(value.text);
    // A parameter that is missing or not a string gives nullopt; the number 5 is not converted to
    // "5".
    if (it == params.end() || !it->second.is_string()) return std::nullopt;
    const std::string& text = it->second.get_ref<const std::string&>();
    if (!value.format) return text;
    std::string out = *value.format;
    // Only the first "{}" is replaced: format "v{}-{}" with "a" gives "va-{}". A format without
    // "{}" is returned as it stands, though the parameter must still exist.
    if (const std::size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, text);
    return out;
}

}  // namespace cv::spec
