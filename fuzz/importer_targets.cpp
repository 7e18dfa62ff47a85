// Targets over the readers of foreign agent configurations: the Alloy syntax and its import, the
// Logstash pipeline language and its import, and the YAML reader the Vector import shares.
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "cv-alloy-syntax/parse.hpp"
#include "cv-alloy/import.hpp"
#include "cv-alloy/writer.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-lscl/parse.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/yaml.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

// Every line and column an error reports lies inside the text.
void require_position(std::string_view text, std::uint64_t line, std::uint64_t column) {
    std::uint64_t lines = 1;
    for (char c : text) lines += c == '\n';
    require(line >= 1 && line <= lines && column >= 1 && column <= code_point_count(text) + 1,
            "error position outside the text");
}

}  // namespace

void alloy_syntax(Input data) {
    const std::string_view text = as_text(data);
    if (!is_valid_utf8(text)) return;
    try {
        const alloy::AlloyDocument doc = alloy::parse_alloy(text);
        (void)alloy::import_statements(doc);
        // The writer reads every text and list of the tree, which views storage the document owns.
        std::string written;
        alloy::write_alloy_statements(written, doc.body(), 0);
    } catch (const alloy::AlloySyntaxError& e) {
        require_position(text, e.line(), e.column());
    }
}

// A configuration that imports gives a layer the spec check accepts or reports on, never a crash.
void alloy_import(Input data) {
    const std::string_view text = as_text(data);
    if (!is_valid_utf8(text)) return;
    try {
        const spec::ImportedLayer layer =
            alloy::convert_alloy_config("fuzz.alloy", text, {"team", "layers", {}, 0});
        require(!layer.instances.empty(), "a layer without instances");
        (void)alloy::alloy_remotecfg_bearer_token(text);
    } catch (const cv::Error&) {
    }
}

void lscl(Input data) {
    const std::string_view text = as_text(data);
    for (bool escapes : {false, true}) {
        try {
            (void)lscl::parse_lscl(text, escapes);
        } catch (const lscl::LsclParseError& e) {
            if (is_valid_utf8(text)) require_position(text, e.line(), e.column());
        }
    }
}

// Whether two readings of one text have the same tables, keys and lists: only their scalars may
// be typed differently.
bool same_shape(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_object() != b.is_object() || a.is_array() != b.is_array()) return false;
    if (a.is_structured() && a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_shape(*ia, *ib)) return false;
    } else if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_shape(a[i], b[i])) return false;
    }
    return true;
}

// What the reader gives back is UTF-8 throughout: the strict dump refuses anything else. The
// scalar rules of the agents type scalars their own way, but read the same text or refuse it alike;
// only a tag may make them refuse a text the core schema reads ("a !!int cannot hold ..."), and
// where a "<<" stands they merge maps their own way.
void yaml(Input data) {
    const std::string_view text = as_text(data);
    const bool merges = text.find("<<") != text.npos;
    const bool tagged = text.find('!') != text.npos;
    std::optional<nlohmann::json> core;
    std::string core_error;
    for (const spec::YamlScalars scalars :
         {spec::YamlScalars::core, spec::YamlScalars::beats, spec::YamlScalars::puppet}) {
        nlohmann::json value;
        try {
            value = spec::read_yaml("fuzz.yaml", text, scalars);
        } catch (const cv::Error& e) {
            const std::string error = e.what();
            if (scalars == spec::YamlScalars::core)
                core_error = error;
            else if (!merges && !(tagged && core && error.find(" cannot hold ") != error.npos))
                require(!core && core_error == error, "the scalar rules refuse a text differently", error);
            continue;
        }
        if (scalars == spec::YamlScalars::core)
            core = value;
        else if (!merges)
            require(core && same_shape(*core, value), "the scalar rules read a text differently", core_error);
        try {
            (void)value.dump();
        } catch (const nlohmann::json::type_error& e) {
            require(false, "the YAML reader gave back a text that is not UTF-8", e.what());
        }
    }
    // Read as Vector reads it, a text reads as by the core schema, or is refused alike: only a plain
    // reference may read otherwise, each noted once at a place of the text.
    std::vector<spec::PlainReference> references;
    try {
        const nlohmann::json value = spec::read_vector_yaml("fuzz.yaml", text, references);
        require(core && same_shape(*core, value), "Vector's reading reads a text differently", core_error);
    } catch (const cv::Error& e) {
        require(!core && core_error == e.what(), "Vector's reading refuses a text differently", e.what());
    }
    for (const spec::PlainReference& ref : references)
        require(ref.line > 0 && ref.column > 0 && ref.text.starts_with('$'),
                "a plain reference noted where the text holds none", ref.text);
}

}  // namespace cv::fuzz
