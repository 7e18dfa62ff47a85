/*
 * Checks a template before it is used: its parameters, its instances with the references inside
 * them, its use tag and its alerts. One entry point runs these groups over a shared findings list
 * and works out once whether the template is for telegraf, since several features are tied to that
 * agent. References are recognised by the shape of a JSON object, then judged against the
 * parameters and instances of the template. The recognition and the reference search are also
 * callable on their own. Alerts come last and are rendered to a full rule, which is then parsed as
 * PromQL.
 */
#include "cv-spec/rules/template_check.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "cv-core/duration.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/promql/alert_expr.hpp"
#include "cv-spec/promql/promql.hpp"
#include "cv-spec/rules/rules_common.hpp"
#include "cv-spec/rules/parameters.hpp"
#include "cv-spec/rules/uses_check.hpp"

namespace cv::spec {

namespace {

using nlohmann::json;

bool only_word_chars(std::string_view s) noexcept {
    for (char c : s)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
    return true;
}

// Unlike is_param_identifier, this allows neither "$" nor a leading "_". The empty test must come
// first because name[0] is read after it.
bool is_param_name(std::string_view name) noexcept {
    return !name.empty() && name.size() <= 63 && is_ascii_letter(name[0]) && only_word_chars(name);
}

bool is_alert_name(std::string_view name) noexcept {
    return !name.empty() && name.size() <= 128 && name[0] >= 'A' && name[0] <= 'Z' && only_word_chars(name);
}

// Bars other keys but does not ask whether a or b is present; callers look up the key they need
// themselves.
bool has_only_keys(const json& table, std::string_view a, std::string_view b) {
    for (const auto& [k, _] : table.items())
        if (k != a && k != b) return false;
    return true;
}

bool parses_as_duration(std::string_view text) {
    try {
        (void)core::parse_duration(text);
        return true;
    } catch (const Error&) {
        return false;
    }
}

// Walks one instance's JSON and collects a message for each reference that cannot be resolved. It
// holds references and a view to the caller's data, so it must not outlive them.
struct ReferenceSearch {
    const TemplateSpec& spec;
    std::string_view key;
    const TemplateInstance& instance;
    bool telegraf;
    bool component_kinds;  // vector or logstash
    std::vector<std::string> messages;

    // Tests what a reference points at; its shape is already settled by reference_form. Each
    // message starts with the instance key, since the caller reports it under the instance's path
    // as a whole.
    void judge(const ReferenceForm& ref) {
        const std::string k(key);
        switch (ref.kind) {
            case ReferenceForm::Kind::Param:
                if (!spec.params.contains(ref.name))
                    messages.push_back(k + ": no parameter " + cv::quoted(ref.name));
                break;
            case ReferenceForm::Kind::Each:
                if (!instance.for_each) messages.push_back(k + ": { each = true } needs forEach");
                break;
            case ReferenceForm::Kind::Component:
                if (component_kinds) {
                    auto it = spec.instances.find(ref.name);
                    // The target must exist and must not have a forEach of its own. An instance
                    // may name itself, as the key of the current one is not compared.
                    if (it == spec.instances.end() || it->second.for_each)
                        messages.push_back(k + ": component " + cv::quoted(ref.name) +
                                           " is no instance of the template without forEach");
                } else {
                    messages.push_back(k + ": component references are for vector and logstash templates");
                }
                break;
            case ReferenceForm::Kind::TagKeys:
                if (!telegraf) messages.push_back(k + ": tagKeys is for telegraf templates");
                break;
        }
    }

    void search(const json& value) {
        if (value.is_object()) {
            // A recognised reference is judged as a whole and not searched further. An object that
            // fits no form, such as one with "param" and an unrelated key, is walked like any
            // other table.
            if (auto ref = reference_form(value)) {
                judge(*ref);
                return;
            }
            for (const auto& [_, item] : value.items()) search(item);
        } else if (value.is_array()) {
            for (const json& item : value) search(item);
        }
    }
};

// The instance tables as written, without `forEach`.
json instance_table(const json& all, const std::string& key) {
    auto it = all.find(key);
    if (it == all.end()) return json::object();
    // A copy, so that the erase leaves the shared tables as they are. An instance missing from
    // them gives an empty object, in which the search finds nothing.
    json table = *it;
    if (table.is_object()) table.erase("forEach");
    return table;
}

void check_params(const TemplateSpec& spec, bool telegraf, Findings& out) {
    // Holds the marker field names in use. "applied" is there from the start, so an alert
    // parameter that converts to it is refused like a duplicate.
    std::set<std::string> taken = {"applied"};
    for (const auto& [name, param] : spec.params) {
        const std::string path = key_path("spec.params", name);
        if (!is_param_name(name))
            out.add("template.param_name",
                    "parameter name " + cv::quoted(name) + " must match [A-Za-z][A-Za-z0-9_]*", path);
        if (param.default_value) {
            try {
                // Called for its exception alone: the result is dropped, and an Error means that
                // the default does not fit the parameter's declared type or limits.
                typed_param_value(param, *param.default_value);
            } catch (const Error& e) {
                out.add("template.param_default", "default of " + name + ": " + e.what(), path);
            }
            if (param.required)
                out.add("template.param_default", "parameter " + name + " is required and has a default",
                        path);
        }
        if (!param.values.empty() && param.type != ParamType::String)
            out.add("template.param_values", "values are for string parameters (" + name + ")", path);
        if (param.alert) {
            if (param.type != ParamType::Integer && param.type != ParamType::Number)
                out.add("template.alert_param", "alert parameter " + name + " must be an integer or number",
                        path);
            if (!telegraf)
                out.add("template.alerts_telegraf", "alert parameters are for telegraf templates", path);
            // Uniqueness is tested on the converted name, because different parameter names can
            // give the same field. Parameters that are not alert parameters take no place in the
            // set.
            if (!taken.insert(marker_field_name(name)).second)
                out.add("template.alert_param",
                        "alert parameter " + name + " repeats or reserves a marker field", path);
        }
    }
}

void check_instances(const TemplateSpec& spec, bool telegraf, Findings& out) {
    if (spec.instances.empty())
        out.add("template.no_instances", "a template needs at least one instance", "spec.instances");
    const bool component_kinds =
        spec.agent_kind == core::AgentKind::Vector || spec.agent_kind == core::AgentKind::Logstash;
    // Converted once for the whole template; the loop below then takes each instance's table from
    // it by key.
    const json tables = template_instances_to_json(spec.instances);
    // Pairs of parameter and tag from the tagged forEach entries. Two instances with ("hosts",
    // "host") leave one pair; one more with ("hosts", "node") makes two, which is reported after
    // the loop.
    std::set<std::pair<std::string, std::string>> tagged;
    for (const auto& [key, instance] : spec.instances) {
        const std::string path = quoted_key_path("spec.instances", key);
        if (auto message = check_raw_sections(spec.agent_kind, key)) {
            out.add("spec.instance_key", *message, path);
            // A key that is refused here is not split or tested further, so its references stay
            // unchecked until the key is right.
            continue;
        }
        const auto parts = split_instance_key(key);
        if (parts[0] == "settings")
            out.add("template.settings", "templates hold no settings instances", path);
        // Counts the parts of the key: "<section>.<type>" has two and is refused for vector and
        // logstash, as the third part is needed for the component id.
        if (component_kinds && parts.size() != 3)
            out.add("template.vector_name",
                    key + ": " + std::string(agent_kind_name(spec.agent_kind)) +
                        " template instances are named (<section>.<type>.<name>), the name joins the "
                        "component id",
                    path);
        // Refuses "marker" itself and names that begin with "marker-", while "markers" is free.
        if (parts.size() == 3 && (parts[2] == "marker" || parts[2].starts_with("marker-")))
            out.add("template.reserved_name", key + ": instance names marker and marker-\u2026 are reserved",
                    path);
        if (const auto& each = instance.for_each) {
            auto param = spec.params.find(each->param);
            if (param == spec.params.end())
                out.add("template.unknown_param",
                        key + ": forEach names no parameter " + cv::quoted(each->param), path);
            else if (param->second.type != ParamType::List)
                out.add("template.for_each", key + ": forEach parameter " + each->param + " is not a list",
                        path);
            if (each->tag) {
                if (!telegraf)
                    out.add("template.tags_telegraf", "forEach tags are for telegraf templates", path);
                // The forEach tag must also differ from the template's useTag. With no useTag set,
                // that comparison cannot match, because the tag is known to be present here.
                if (!is_tag_name(*each->tag) || is_reserved_tag(*each->tag) || each->tag == spec.use_tag)
                    out.add("template.tag",
                            key + ": invalid or reserved forEach tag " + cv::quoted(*each->tag), path);
                tagged.emplace(each->param, *each->tag);
            }
        }
        for (std::string& message :
             check_instance_references(instance_table(tables, key), spec, key, instance, telegraf))
            out.add("template.reference", std::move(message), path);
    }
    if (tagged.size() > 1)
        out.add("template.for_each", "every tagged forEach of a template names the same parameter and tag",
                "spec.instances");
}

// A template without alerts passes at once. The wrong agent or a missing useTag ends the check
// after one finding, since the alerts below cannot be rendered meaningfully without them.
void check_alerts(const TemplateSpec& spec, bool telegraf, Findings& out) {
    if (spec.alerts.empty()) return;
    if (!telegraf) {
        out.add("template.alerts_telegraf", "alerts are for telegraf templates", "spec.alerts");
        return;
    }
    if (!spec.use_tag) {
        out.add("template.use_tag",
                "a template with alerts sets useTag: its alerts tell the uses apart by it", "spec.useTag");
        return;
    }
    AlertTemplateScope scope;
    scope.use_tag = spec.use_tag;
    // Adds one entry per instance, in the order of the map. An instance without forEach, or with
    // an untagged one, adds an empty optional instead of being left out.
    for (const auto& [_, instance] : spec.instances)
        scope.for_each_tags.push_back(instance.for_each ? instance.for_each->tag : std::nullopt);
    for (const auto& [name, alert] : spec.alerts) {
        const std::string path = key_path("spec.alerts", name);
        if (!is_alert_name(name))
            out.add("template.alert_name",
                    "alert name " + cv::quoted(name) + " must match [A-Z][A-Za-z0-9_]*", path);
        // Equal means that both are set or neither is. The continue keeps such an alert away from
        // the rendering below, which therefore gets exactly one of the two.
        if (alert.expr.has_value() == alert.absent.has_value()) {
            out.add("template.alert", "alert " + name + " has either expr or absent", path);
            continue;
        }
        for (const auto& [field, text] :
             {std::pair<std::string_view, const std::string*>{"window", &alert.window},
              {"for", &alert.for_duration}})
            if (!parses_as_duration(*text))
                out.add("spec.invalid_duration",
                        "alert " + name + ": invalid " + std::string(field) + " " + cv::quoted(*text),
                        key_path(path, field));
        for (const auto& [label, _value] : alert.labels)
            if (!is_tag_name(label))
                out.add("template.alert_label", "alert " + name + ": invalid label " + cv::quoted(label),
                        path);
        if (alert.expr) {
            for (const std::string& ref : alert_param_refs(*alert.expr)) {
                auto param = spec.params.find(ref);
                // The parameter has to exist and be marked as an alert parameter; an ordinary one
                // is refused even when its type is numeric.
                if (param == spec.params.end() || !param->second.alert)
                    out.add("template.alert_param",
                            "alert " + name + ": $param." + ref + " is no alert parameter", path);
            }
        }
        const AlertCondition condition{alert.window, alert.expr, alert.absent};
        // The rule is parsed as rendered, so the window and the absent form are covered along with
        // the expression. This also runs after an earlier finding on the same alert, so one
        // mistake may be reported twice.
        const std::string rule = render_use_rules("t", "v", scope, condition, {});
        if (auto error = check_promql(rule))
            out.add("template.promql", "alert " + name + ": " + *error, path);
    }
}

}  // namespace

// Tells a reference from plain data by its keys and value types. The forms are tried in turn and
// the first match wins; an empty optional means that the object is an ordinary table.
std::optional<ReferenceForm> reference_form(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto param = value.find("param");
    if (param != value.end() && param->is_string() && has_only_keys(value, "param", "format")) {
        ReferenceForm ref{ReferenceForm::Kind::Param, param->get<std::string>(), std::nullopt, {}};
        // A format that is not a string is ignored, and the object still counts as a reference.
        if (auto f = value.find("format"); f != value.end() && f->is_string())
            ref.format = f->get<std::string>();
        return ref;
    }
    auto each = value.find("each");
    // Only the boolean true counts: { each = false } and { each = "true" } are ordinary tables.
    if (each != value.end() && each->is_boolean() && each->get<bool>() &&
        has_only_keys(value, "each", "format")) {
        ReferenceForm ref{ReferenceForm::Kind::Each, {}, std::nullopt, {}};
        if (auto f = value.find("format"); f != value.end() && f->is_string())
            ref.format = f->get<std::string>();
        return ref;
    }
    // The last two forms allow no second key, so a "component" next to a "format" is read as plain
    // data.
    if (value.size() == 1) {
        if (auto c = value.find("component"); c != value.end() && c->is_string())
            return ReferenceForm{ReferenceForm::Kind::Component, c->get<std::string>(), std::nullopt, {}};
        if (auto t = value.find("tagKeys"); t != value.end() && t->is_array()) {
            ReferenceForm ref{ReferenceForm::Kind::TagKeys, {}, std::nullopt, {}};
            for (const json& item : *t)
                if (item.is_string()) ref.keys.push_back(item.get<std::string>());
            return ref;
        }
    }
    return std::nullopt;
}

std::vector<std::string> check_instance_references(const json& table, const TemplateSpec& spec,
                                                   std::string_view key, const TemplateInstance& instance,
                                                   bool telegraf) {
    ReferenceSearch search{
        spec,
        key,
        instance,
        telegraf,
        spec.agent_kind == core::AgentKind::Vector || spec.agent_kind == core::AgentKind::Logstash,
        {}};
    search.search(table);
    // The explicit move is needed because a member of a local object is not moved by a plain
    // return; the list would be copied.
    return std::move(search.messages);
}

std::string marker_field_name(std::string_view param) {
    return to_snake_case(param);
}

void check_template(const TemplateSpec& spec, Findings& out) {
    const bool telegraf = spec.agent_kind == core::AgentKind::Telegraf;
    check_params(spec, telegraf, out);
    check_instances(spec, telegraf, out);
    // The tag's spelling is tested even when the agent is the wrong one, so both faults can be
    // reported. A missing useTag is no fault here; check_alerts asks for it when there are alerts.
    if (spec.use_tag) {
        if (!telegraf) out.add("template.tags_telegraf", "useTag is for telegraf templates", "spec.useTag");
        if (!is_tag_name(*spec.use_tag) || is_reserved_tag(*spec.use_tag))
            out.add("template.tag", "invalid or reserved useTag " + cv::quoted(*spec.use_tag), "spec.useTag");
    }
    check_alerts(spec, telegraf, out);
}

}  // namespace cv::spec
