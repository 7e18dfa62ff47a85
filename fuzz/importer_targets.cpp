// Targets over the readers of foreign agent configurations: the Alloy syntax and its import, the
// Logstash pipeline language and its import, and the YAML reader the Vector import shares.
#include <nlohmann/json.hpp>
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

// What the reader gives back is UTF-8 throughout: the strict dump refuses anything else.
void yaml(Input data) {
    nlohmann::json value;
    try {
        value = spec::read_yaml("fuzz.yaml", as_text(data));
    } catch (const cv::Error&) {
        return;
    }
    try {
        (void)value.dump();
    } catch (const nlohmann::json::type_error& e) {
        require(false, "the YAML reader gave back a text that is not UTF-8", e.what());
    }
}

}  // namespace cv::fuzz
