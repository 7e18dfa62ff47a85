/*
 * Decodes an explain reply into trace entries, from the outside in: explain_entries picks the
 * "entries" member, provenance_rows makes one row per element, and value_provenance_from_record
 * reads each definition. Strings and values are copied out of the records, so the rows can be
 * changed freely.
 */
#include "cv-commands/views/spec/explain_rows.hpp"

#include <nlohmann/json.hpp>

namespace cv::commands {

namespace {

std::optional<std::string> optional_string(const Record& record, std::string_view key) {
    // An empty string still counts as present; only a value that is not a string gives nothing.
    if (const auto text = record[key].string()) return std::string(*text);
    return std::nullopt;
}

// The member's value as the trace keeps it; nothing when the member is missing.
std::optional<nlohmann::json> present_member(const Record& record, std::string_view key) {
    // find tells a missing member from one that is null, so an explicit null survives as a value.
    if (const auto member = record.find(key)) return member->to_json();
    return std::nullopt;
}

}  // namespace

ValueProvenance value_provenance_from_record(const Record& definition) {
    ValueProvenance out;
    out.directive = optional_string(definition, "directive");
    // "set" and "absent" are cleared, while any other directive is kept as it came.
    if (out.directive && (*out.directive == "set" || *out.directive == "absent")) {
        out.directive.reset();
    }
    out.file = definition["file"].string_or("");
    out.template_file = optional_string(definition, "template_file");
    out.use = optional_string(definition, "use");
    for (const Record item : definition["target_sets"].elements()) {
        if (const auto set = item.string()) out.target_sets.emplace_back(*set);
    }
    out.precedence = definition["precedence"].as_i64();
    out.value = present_member(definition, "value");
    return out;
}

std::vector<ExplainRow> provenance_rows(const Record& entries) {
    std::vector<ExplainRow> rows;
    if (!entries.is_array()) {
        return rows;
    }
    rows.reserve(entries.size());
    for (const Record entry : entries.elements()) {
        ExplainRow row;
        row.path = entry["path"].string_or("");
        row.value = present_member(entry, "value");
        const Record winner = entry["winner"];
        // The winner must be added before the overridden definitions, as position alone marks it:
        // a winner and two overridden ones give three contributions, the winner at index 0.
        if (!winner.is_null()) {
            row.contributions.push_back(value_provenance_from_record(winner));
        }
        for (const Record definition : entry["overridden"].elements()) {
            row.contributions.push_back(value_provenance_from_record(definition));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ExplainRow> explain_entries(const Record& reply) {
    return provenance_rows(reply["entries"]);
}

}  // namespace cv::commands
