// Targets over spec files: the whole check, the canonical text as a fixed point, the quick TOML
// reader against the full one, and PromQL.
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "cv-spec/promql/promql.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/fast_toml.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

using nlohmann::json;

constexpr std::string_view kPath = "layers/fuzz.toml";

}  // namespace

void spec_check(Input data) {
    const auto result = spec::check_spec_file(kPath, as_text(data));
    if (const auto* findings = std::get_if<std::vector<core::Diagnostic>>(&result))
        require(!findings->empty(), "a failed check without findings");
}

void canonical_roundtrip(Input data) {
    const auto first = spec::canonicalize_spec_file(kPath, as_text(data));
    const auto* text = std::get_if<std::string>(&first);
    if (!text) return;
    const auto second = spec::canonicalize_spec_file(kPath, *text);
    const auto* again = std::get_if<std::string>(&second);
    require(again != nullptr, "the canonical text does not pass the check", *text);
    require(*again == *text, "the canonical text is not a fixed point", *text + "\n----\n" + *again);
}

void toml_differential(Input data) {
    const std::string_view text = as_text(data);
    // The pre-checks refuse it: neither reader ever sees such a text.
    if (text.size() > spec::max_spec_text_bytes || spec::nesting_certainly_exceeds(text, 128)) return;
    std::optional<json> full;
    try {
        full = spec::read_spec_toml(text);
    } catch (const spec::ParseError&) {
    }
    const std::optional<json> quick = spec::fast_read_toml(text);
    if (!quick) return;
    require(full.has_value(), "the quick reader accepts what the full one refuses");
    require(spec::same_document(*quick, *full), "the readers read different values",
            quick->dump() + "\n" + full->dump());
}

void promql(Input data) {
    (void)spec::check_promql(as_text(data));
}

}  // namespace cv::fuzz
