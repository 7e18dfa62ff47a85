/*
 * Reads the entries of a reply into ExplainRow values. Control runs from explain_entries, which
 * picks the "entries" member, to provenance_rows, which makes one row per element, and on to
 * value_provenance_from_json for each definition behind that row's value. Lists, target sets and
 * precedences of an unexpected JSON type are skipped rather than reported.
 */
#include "cv-commands/output/explain_rows.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

std::optional<std::string> optional_string(const json& record, std::string_view key) {
    if (const std::string* text = json_string_member(record, key)) {
        return *text;
    }
    return std::nullopt;
}

// Keeps a missing member apart from a null one: {"value": null} gives an optional holding a JSON
// null, while {} or a value that is not an object gives nullopt. The member is copied, so the
// result does not depend on `record` staying alive.
std::optional<json> present_member(const json& record, std::string_view key) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto it = record.find(key);
    if (it == record.end()) {
        return std::nullopt;
    }
    return *it;
}

}  // namespace

ValueProvenance value_provenance_from_json(const json& definition) {
    ValueProvenance out;
    out.directive = optional_string(definition, "directive");
    // These two directives are stored as no directive, so a reader of the result cannot tell them
    // from a definition without one.
    if (out.directive && (*out.directive == "set" || *out.directive == "absent")) {
        out.directive.reset();
    }
    if (const std::string* file = json_string_member(definition, "file")) {
        out.file = *file;
    }
    out.template_file = optional_string(definition, "template_file");
    out.use = optional_string(definition, "use");
    const json& sets = json_member(definition, "target_sets");
    if (sets.is_array()) {
        for (const json& item : sets) {
            if (item.is_string()) {
                out.target_sets.push_back(item.get<std::string>());
            }
        }
    }
    // Unsigned numbers are compared with INT64_MAX before the cast: 9223372036854775807 is kept,
    // while 9223372036854775808 leaves the field as it was. A number with a fraction part, even
    // 1.0, is not an integer here and is ignored.
    const json& precedence = json_member(definition, "precedence");
    if (precedence.is_number_integer()) {
        if (precedence.is_number_unsigned()) {
            const auto value = precedence.get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
                out.precedence = static_cast<std::int64_t>(value);
            }
        } else {
            out.precedence = precedence.get<std::int64_t>();
        }
    }
    out.value = present_member(definition, "value");
    return out;
}

std::vector<ExplainRow> provenance_rows(const json& entries) {
    std::vector<ExplainRow> rows;
    if (!entries.is_array()) {
        return rows;
    }
    rows.reserve(entries.size());
    for (const json& entry : entries) {
        ExplainRow row;
        if (const std::string* path = json_string_member(entry, "path")) {
            row.path = *path;
        }
        row.value = present_member(entry, "value");
        // The winner goes in ahead of the overridden definitions, which follow in reply order.
        // With a null winner the first contribution is an overridden one, so position alone does
        // not mark the winner.
        const json& winner = json_member(entry, "winner");
        if (!winner.is_null()) {
            row.contributions.push_back(value_provenance_from_json(winner));
        }
        const json& overridden = json_member(entry, "overridden");
        if (overridden.is_array()) {
            for (const json& definition : overridden) {
                row.contributions.push_back(value_provenance_from_json(definition));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ExplainRow> explain_entries(const json& reply) {
    return provenance_rows(json_member(reply, "entries"));
}

}  // namespace cv::commands
