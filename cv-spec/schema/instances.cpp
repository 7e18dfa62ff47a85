// Reading and writing the named instances of layers and templates.
#include "cv-spec/schema/instances.hpp"

#include <array>

#include "cv-core/key_path.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/schema/schema.hpp"
#include "cv-spec/schema/typed_fields.hpp"

namespace cv::spec {

namespace {

using json = nlohmann::json;

// The keys read_instance accepts. "forEach" is not among them, so parse_template_instances has to
// take it out before an instance gets there.
constexpr std::array<std::string_view, 5> instance_keys = {"ensure", "options", "merge", "raw", "notes"};

bool is_instance_key(std::string_view key) {
    return std::find(instance_keys.begin(), instance_keys.end(), key) != instance_keys.end();
}

const json* member(const json::object_t& table, const char* key) {
    const auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

std::optional<std::string> text_field(const json::object_t& table, const char* key, std::string_view name) {
    const json* value = member(table, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) throw Error("instances." + cv::quoted(name) + "." + key + " must be a string");
    return value->get<std::string>();
}

// Turns one named table into an Instance. Keys left out keep the defaults of Instance, and the
// first fault throws with the instance name in the message.
Instance read_instance(const std::string& name, const json& value) {
    try {
        check_known_fields(value, instance_keys);
    } catch (const Error& e) {
        throw Error(unknown_instance_key_error(value, name, e.full_text()));
    }
    // get_ref throws the JSON library's own type error, not cv::Error, on anything but an object,
    // so the key check has to come first.
    const auto& table = value.get_ref<const json::object_t&>();
    // Quoted only for a message: most instances have none, and quoting each name is a good part of
    // reading a file.
    const auto name_q = [&] { return cv::quoted(name); };
    Instance out;
    if (const json* ensure = member(table, "ensure")) {
        // A value that is not a string leaves this null, so a wrong type and a wrong word end in
        // the same message. "present" passes and changes nothing, as absent is already false.
        const std::string* text = ensure->is_string() ? &ensure->get_ref<const std::string&>() : nullptr;
        if (text != nullptr && *text == "absent") {
            out.absent = true;
        } else if (text == nullptr || *text != "present") {
            throw Error("instances." + name_q() + ".ensure must be \"present\" or \"absent\"");
        }
    }
    if (const json* options = member(table, "options")) {
        if (!options->is_object()) throw Error("instances." + name_q() + ".options must be a table");
        out.options = *options;
    }
    if (const json* merge = member(table, "merge")) {
        if (!merge->is_object()) throw Error("instances." + name_q() + ".merge must be a table");
        for (const auto& [key, directive] : merge->get_ref<const json::object_t&>()) {
            if (!directive.is_string() || directive.get_ref<const std::string&>() != "append") {
                throw Error("instances." + name_q() + ".merge." + cv::quoted(key) +
                            ": the only directive is append");
            }
            try {
                // The set holds split paths, so two keys that split into the same segments become
                // one entry.
                out.merge.insert(core::split_key_path(key));
            } catch (const Error& e) {
                throw Error("instances." + name_q() + ".merge: " + e.full_text());
            }
        }
    }
    // A missing key gives nullopt, while an empty string is kept as a value. An explicit null is
    // refused, because the key is there but holds no string.
    out.raw = text_field(table, "raw", name);
    out.notes = text_field(table, "notes", name);
    return out;
}

// The reverse of read_instance: parts still at their defaults are left out, so a default Instance
// becomes an empty table. raw and notes are tested for presence, not content, so an empty text is
// still written.
json instance_to_json(const Instance& instance) {
    json out = json::object();
    if (instance.absent) out["ensure"] = "absent";
    if (instance.options.is_object() && !instance.options.empty()) out["options"] = instance.options;
    if (!instance.merge.empty()) {
        json merge = json::object();
        for (const MergePath& path : instance.merge) merge[core::join_key_path(path)] = "append";
        out["merge"] = std::move(merge);
    }
    if (instance.raw) out["raw"] = *instance.raw;
    if (instance.notes) out["notes"] = *instance.notes;
    return out;
}

}  // namespace

// Without quotes, [spec.instances.web.prod.options] arrives as the instance "web" holding {prod:
// {options: ...}}. The refused key "prod" holds a table, so the hint suggests "web.prod". With
// a.b.c.options, the inner table's key "c" is no instance key, so it is added too, giving "a.b.c".
// The search goes no deeper than that.
std::string unknown_instance_key_error(const json& value, std::string_view name, std::string_view message) {
    const std::string plain = "instances." + cv::quoted(name) + ": " + std::string(message);
    // The emptiness test must come before begin() is dereferenced below. A name that already
    // contains a dot reached here as one key, so advice to quote it would not help.
    if (!value.is_object() || value.empty() || name.find('.') != std::string_view::npos) return plain;
    const auto& [inner_name, inner] = *value.get_ref<const json::object_t&>().begin();
    if (!inner.is_object()) return plain;
    std::string suggested = std::string(name) + "." + inner_name;
    for (const auto& [key, v] : inner.get_ref<const json::object_t&>()) {
        if (!is_instance_key(key)) {
            suggested += "." + key;
            break;
        }
    }
    return plain + "; instance keys are one quoted key: [spec.instances.\"" + suggested + "\"]";
}

InstanceMap parse_instances(const json* value) {
    InstanceMap out;
    if (value == nullptr) return out;
    if (!value->is_object()) throw Error("instances must be a table");
    // JSON objects iterate in key order, the same order InstanceMap uses, so each entry belongs at
    // the end and the hint spares a search.
    for (const auto& [name, instance] : value->get_ref<const json::object_t&>())
        out.emplace_hint(out.end(), name, read_instance(name, instance));
    return out;
}

// Works in two passes: the first takes out each forEach and refuses the banned keys, the second
// gives what remains to parse_instances. A bad forEach in the last instance is therefore reported
// before a bad "raw" in the first.
TemplateInstanceMap parse_template_instances(const json* value) {
    TemplateInstanceMap out;
    if (value == nullptr) return out;
    if (!value->is_object()) throw Error("instances must be a table");
    json rest = json::object();
    std::map<std::string, ForEach> loops;
    for (const auto& [name, instance] : value->get_ref<const json::object_t&>()) {
        const std::string name_q = cv::quoted(name);
        if (!instance.is_object()) throw Error("instances." + name_q + " must be a table");
        // The input is const and forEach has to be removed, so the work is done on a copy.
        json copy = instance;
        auto& table = copy.get_ref<json::object_t&>();
        if (const auto it = table.find("forEach"); it != table.end()) {
            // Moved out before the erase, which destroys the element that the iterator points to.
            json loop = std::move(it->second);
            table.erase(it);
            try {
                loops.emplace(name, read_spec_part<ForEach>(std::move(loop)));
            } catch (const SchemaReadError& e) {
                throw Error("instances." + name_q + ".forEach: " + e.rendered());
            }
        }
        // Presence alone is refused, so even ensure = "present" throws. This keeps absent false
        // and merge empty in each template instance read here.
        for (const char* banned : {"ensure", "merge"}) {
            if (table.contains(banned))
                throw Error("instances." + name_q + ": template instances take no " + banned);
        }
        rest.get_ref<json::object_t&>().emplace_hint(rest.get_ref<json::object_t&>().end(), name,
                                                     std::move(copy));
    }
    // The map returned by parse_instances is a temporary that lives as long as the loop, so its
    // instances can be moved out instead of copied.
    for (auto& [name, instance] : parse_instances(&rest)) {
        TemplateInstance t{std::move(instance), std::nullopt};
        // Instance names are unique, so each loop is looked up once and can be moved from.
        if (const auto it = loops.find(name); it != loops.end()) t.for_each = std::move(it->second);
        out.emplace_hint(out.end(), name, std::move(t));
    }
    return out;
}

// Both containers are sorted by name, so appending at the end keeps the object in order without a
// search.
json instances_to_json(const InstanceMap& instances) {
    json out = json::object();
    auto& obj = out.get_ref<json::object_t&>();
    for (const auto& [name, instance] : instances)
        obj.emplace_hint(obj.end(), name, instance_to_json(instance));
    return out;
}

json template_instances_to_json(const TemplateInstanceMap& instances) {
    json out = json::object();
    auto& obj = out.get_ref<json::object_t&>();
    for (const auto& [name, t] : instances) {
        json table = instance_to_json(t.instance);
        // Added here because Instance has no member for it; an instance without a loop gets no
        // key, not a null.
        if (t.for_each) table["forEach"] = write_spec_part(*t.for_each);
        obj.emplace_hint(obj.end(), name, std::move(table));
    }
    return out;
}

}  // namespace cv::spec
