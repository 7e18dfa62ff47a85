// The hand-read values of tests: file contents, declared secrets and string settings that may
// come from a test parameter, with their JSON forms, file decoding and parameter resolution.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cv-spec/rules/field_rules.hpp"

namespace cv::spec {

// The contents of one extra file of a test: `{ text = "…" }` or `{ base64 = "…" }`.
struct FileContent {
    enum class Form : std::uint8_t { Text, Base64 };
    Form form = Form::Text;
    std::string data;  // the text, or the Base64 text as written
    bool operator==(const FileContent&) const = default;
};

// A secret a test declares: bound to a Secret object, or required from the environment.
struct TestSecret {
    std::optional<std::string> secret_ref;  // none: `{ required = true }`
    bool operator==(const TestSecret&) const = default;
};

// A string setting: a plain text, or a test parameter's value placed into an optional format.
struct ParamString {
    std::string text;                   // the plain text, or the parameter's name
    bool is_param = false;              // true: `{ param = text, format = … }`
    std::optional<std::string> format;  // only for the parameter form
    bool operator==(const ParamString&) const = default;

    static ParamString plain(std::string t) { return {std::move(t), false, std::nullopt}; }
    static ParamString param(std::string name, std::optional<std::string> fmt = std::nullopt) {
        return {std::move(name), true, std::move(fmt)};
    }
};

// Readers of the JSON forms; each throws cv::Error with its own message.
FileContent deserialize_file_content(const nlohmann::json& value);
EvidenceMode deserialize_evidence_mode(const nlohmann::json& value);
TestSecret deserialize_test_secret(const nlohmann::json& value);
ParamString deserialize_param_string(const nlohmann::json& value);

// Writers of the same forms; they never fail.
nlohmann::json file_content_to_json(const FileContent& value);
nlohmann::json serialize_evidence_mode(EvidenceMode mode);
nlohmann::json test_secret_to_json(const TestSecret& value);
nlohmann::json param_string_to_json(const ParamString& value);

// The bytes of a file: the text itself, or the Base64 data decoded strictly after removing
// blanks, tabs, line feeds, form feeds and carriage returns. Throws cv::Error
// "base64 does not decode: {fault} at {position}".
std::string decode_file_content(const FileContent& value);

// The text of a string setting: the plain text, or the named parameter's string value put in
// place of the first "{}" of the format. None when the parameter is missing or not a string.
std::optional<std::string> resolve_param_string(const ParamString& value,
                                                const std::map<std::string, nlohmann::json>& params);

}  // namespace cv::spec
