// Targets over the Beats, Telegraf, Hiera and MIB readers: a Beats configuration converted, a
// Telegraf configuration imported, a Hiera path pattern matched, MIB modules parsed and turned
// into SNMP fields.
#include <nlohmann/json.hpp>
#include <variant>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-elastic/import.hpp"
#include "cv-mib/mib.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "cv-telegraf/hiera.hpp"
#include "cv-telegraf/import.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

const spec::ImportOptions options{"team", "layers", {}, 0};

// No secret value reaches a written text: every secretRef of the layer names one of its Secrets.
// A layer has instances, or (`tags_only` allowed: a Telegraf file of [global_tags] alone) tags.
void require_layer(const spec::ImportedLayer& layer, bool tags_only = false) {
    require(!layer.instances.empty() || (tags_only && layer.text.find("[spec.tags]") != std::string::npos),
            "a layer without instances", layer.text);
    std::size_t secret_files = 0;
    for (const auto& [path, text] : layer.files) secret_files += path.starts_with("secrets/");
    require(secret_files == layer.secrets.size(), "a Secret without its file");
}

}  // namespace

void beats_convert(Input data) {
    const std::string_view text = as_text(data);
    if (!is_valid_utf8(text)) return;
    for (spec::BeatKind beat : {spec::BeatKind::filebeat, spec::BeatKind::winlogbeat}) {
        try {
            const spec::ImportedLayer layer = elastic::build_elastic_agent_layer(
                beat, "fuzz", {{"fuzz.yml", std::string(text), {{"inputs.d/a.yml", std::string(text)}}}},
                options);
            require_layer(layer);
        } catch (const cv::Error&) {
        }
    }
}

void telegraf_convert(Input data) {
    const std::string_view text = as_text(data);
    if (!is_valid_utf8(text)) return;
    try {
        require_layer(telegraf::convert_telegraf_file("fuzz.conf", text, options), true);
    } catch (const cv::Error&) {
    }
}

// The input is a pattern, a line break and a path; a match's captures are pieces of the path.
void hiera_pattern(Input data) {
    const std::string_view text = as_text(data);
    const std::size_t cut = text.find('\n');
    if (cut == text.npos) return;
    const std::string_view path = text.substr(cut + 1);
    std::vector<std::pair<std::string, std::string>> captures;
    const auto pieces = telegraf::parse_path_pattern(text.substr(0, cut));
    if (!telegraf::match_path_pattern(pieces, path, captures)) {
        require(captures.empty(), "captures of a failed match");
        return;
    }
    for (const auto& [name, value] : captures)
        require(!value.empty() && value.find('/') == value.npos && path.find(value) != path.npos,
                "a capture that is no piece of the path", value);
}

void mib(Input data) {
    const std::string text = lossy_utf8(as_text(data));
    const mib::ParsedMibs parsed = mib::parse_mib({{"fuzz.mib", text}});
    for (std::size_t i = 1; i < parsed.objects.size(); ++i)
        require(!(mib::mib_object_order(parsed.objects[i]) < mib::mib_object_order(parsed.objects[i - 1])),
                "objects out of order");
    std::vector<std::string> names;
    for (const mib::MibObject& o : parsed.objects) names.push_back(o.name);
    const auto fields = mib::mib_to_snmp_fields(parsed, names, "inputs.snmp");
    require(std::holds_alternative<std::string>(fields), "a parsed object reported unknown");
    (void)mib::select_mib_objects(parsed, names);
}

}  // namespace cv::fuzz
