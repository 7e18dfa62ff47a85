/*
 * Converts label selectors between their JSON form and the Selector model. Reading checks shapes
 * and field names here, then leaves operator, value and key rules to make_match_expression and
 * check_label_key, so the table and text forms accept the same expressions. Any fault throws, and
 * no partly filled selector reaches the caller. Writing works from the model alone and takes the
 * values back through expression_values.
 */
#include "cv-core/selector_table.hpp"

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::core {

namespace {

using json = nlohmann::json;

std::vector<std::string> selector_value_texts(const json& values) {
    if (!values.is_array()) throw Error("values must be an array");
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const json& v : values) {
        // The unsigned test must precede the integer test, because is_number_integer is also true
        // for unsigned numbers. Read as int64_t, 18446744073709551615 would lose its value.
        // Booleans, floating-point numbers and null are refused.
        if (v.is_string()) {
            out.push_back(v.get_ref<const std::string&>());
        } else if (v.is_number_unsigned()) {
            out.push_back(std::to_string(v.get<std::uint64_t>()));
        } else if (v.is_number_integer()) {
            out.push_back(std::to_string(v.get<std::int64_t>()));
        } else {
            throw Error("values must be strings");
        }
    }
    return out;
}

MatchExpression read_expression(const json& item) {
    if (!item.is_object()) throw Error("expression must be a table");
    // Unknown fields are refused before the required ones are looked for, so a misspelt "operater"
    // is reported by name rather than as a missing operator.
    for (const auto& [name, _] : item.items()) {
        if (name != "key" && name != "operator" && name != "values") {
            throw Error("unknown expression field " + cv::quoted(name));
        }
    }
    const auto key = item.find("key");
    if (key == item.end() || !key->is_string()) throw Error("expression needs key");
    const auto op = item.find("operator");
    if (op == item.end() || !op->is_string()) throw Error("expression needs operator");
    std::vector<std::string> values;
    // An absent "values" is the same as an empty array; make_match_expression then accepts it only
    // for Exists and DoesNotExist.
    if (const auto v = item.find("values"); v != item.end()) values = selector_value_texts(*v);
    return make_match_expression(key->get<std::string>(), op->get_ref<const std::string&>(),
                                 std::move(values));
}

void read_match_labels(const json& labels, Selector& out) {
    if (!labels.is_object()) throw Error("matchLabels must be a table");
    for (const auto& [key, value] : labels.items()) {
        // These labels do not pass through make_match_expression, so the key is checked here.
        check_label_key(key);
        if (!value.is_string()) throw Error("matchLabels." + key + " must be a string");
        out.match_labels.emplace(key, value.get<std::string>());
    }
}

void read_match_expressions(const json& expressions, Selector& out) {
    if (!expressions.is_array()) throw Error("matchExpressions must be an array");
    out.match_expressions.reserve(expressions.size());
    for (const json& item : expressions) out.match_expressions.push_back(read_expression(item));
}

}  // namespace

Selector parse_selector_table(const json& value) {
    if (!value.is_object()) throw Error("selector must be a table");
    Selector out;
    // Object members iterate in byte order of their names.
    for (const auto& [name, member] : value.items()) {
        // "matchExpressions" sorts before "matchLabels", so when both are faulty the fault in the
        // expressions is the one reported.
        if (name == "matchExpressions") {
            read_match_expressions(member, out);
        } else if (name == "matchLabels") {
            read_match_labels(member, out);
        } else {
            throw Error("unknown selector field " + cv::quoted(name));
        }
    }
    return out;
}

json selector_to_json(const Selector& selector) {
    // Starting from an object makes an empty selector come out as {} instead of null.
    json out = json::object();
    if (!selector.match_labels.empty()) {
        json labels = json::object();
        for (const auto& [k, v] : selector.match_labels) labels[k] = v;
        out["matchLabels"] = std::move(labels);
    }
    if (!selector.match_expressions.empty()) {
        json list = json::array();
        for (const MatchExpression& e : selector.match_expressions) {
            json item = json::object();
            item["key"] = e.key;
            item["operator"] = std::string(match_operator_name(e.op));
            std::vector<std::string> values = expression_values(e);
            // Values are written as strings, so a 5 read from a table comes back as "5"; the model
            // holds the same text either way.
            if (!values.empty()) item["values"] = std::move(values);
            list.push_back(std::move(item));
        }
        out["matchExpressions"] = std::move(list);
    }
    return out;
}

}  // namespace cv::core
