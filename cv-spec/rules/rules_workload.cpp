/*
 * Checks a Workload spec and appends one finding, with a code, a message and a field path, for
 * each rule it breaks. The entry point at the end runs the groups of checks in a fixed order and
 * none of them stops the others, so a user sees the faults of the whole spec in one pass. The
 * groups share the findings list; the one value handed between them is the set of port names,
 * which the port check builds and the podMonitor check reads. The small predicates at the top
 * judge text formats and report nothing.
 */
#include <set>
#include <string>

#include "cv-core/selector.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/field_rules.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/rules/rules_common.hpp"
#include "cv-spec/rules/workload_checks.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::spec {

namespace {

// "<cluster>/<namespace>": a DNS name, then a DNS label of at most 63 characters.
bool is_connector(std::string_view text) noexcept {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    // The split is at the first slash, so "a/b/c" gives "a" and "b/c", and the second part fails
    // as a label. An empty part on either side fails as well.
    return is_dns_name(text.substr(0, slash)) && is_dns_label(text.substr(slash + 1), 63);
}

// A non-empty ASCII identifier: "_" or a letter, then letters, digits and "_".
bool is_env_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // A digit is refused at index 0 only: "A1" passes and "1A" does not.
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Runs of digits each followed by "ms", "h", "m" or "s".
bool is_scrape_duration(std::string_view text) noexcept {
    if (text.empty()) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // A unit without a number in front ends the scan. "1m30s" goes round twice, as "1m" and
        // "30s"; "1ms5" fails because no unit follows the 5.
        if (i == digits) return false;
        // This must be tried before the single letters. Otherwise "5ms" would be read as "5m", and
        // the "s" left over would fail for want of digits.
        if (text.substr(i).starts_with("ms")) {
            i += 2;
        } else if (i < text.size() && (text[i] == 'h' || text[i] == 'm' || text[i] == 's')) {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

// Returns the first fault as text that the caller puts after the variable's name, or an empty
// optional. A variable with a plain value needs no further test.
std::optional<std::string> env_source_fault(const WorkloadEnv& env) {
    if (!env.value && !env.value_from) return "names value or valueFrom";
    if (env.value && env.value_from) return "names value or valueFrom, not both";
    if (!env.value_from) return std::nullopt;
    const WorkloadEnvSource& from = *env.value_from;
    const int members = int(from.config_map_key_ref.has_value()) + int(from.secret_key_ref.has_value()) +
                        int(from.field_ref.has_value()) + int(from.resource_field_ref.has_value());
    // The branches below rely on exactly one member being set. They test three of the four and
    // take the fourth for granted.
    if (members != 1) {
        return "valueFrom names exactly one of configMapKeyRef, secretKeyRef, fieldRef, resourceFieldRef";
    }
    // Both references have the same shape, so one test serves them. If neither is set, this picks
    // the empty secretKeyRef and control falls through to the field references.
    const auto& key_ref = from.config_map_key_ref ? from.config_map_key_ref : from.secret_key_ref;
    if (key_ref) {
        if (!is_dns_name(key_ref->name) || !is_object_key(key_ref->key)) {
            return cv::quoted(key_ref->name) + "/" + cv::quoted(key_ref->key) +
                   " is not an object name and key";
        }
        return std::nullopt;
    }
    if (from.field_ref) {
        if (!is_pod_field_path(from.field_ref->field_path)) {
            return "fieldRef " + cv::quoted(from.field_ref->field_path) +
                   " is not a pod field of the downward API";
        }
        return std::nullopt;
    }
    // Reached only when the other three members are unset, so the count above guarantees that this
    // one has a value. A missing divisor is accepted.
    const WorkloadResourceFieldRef& r = *from.resource_field_ref;
    if (!is_resource_field_name(r.resource) || (r.divisor && !is_quantity(*r.divisor))) {
        return "resourceFieldRef " + cv::quoted(r.resource) +
               ": limits or requests of cpu, memory, ephemeral-storage, a quantity as divisor";
    }
    return std::nullopt;
}

// Tests the fields that say what the Workload is and where it runs. The tests are independent, so
// a bad name does not hide a bad version.
void check_identity(std::string_view name, const Workload& spec, Findings& out) {
    if (!is_dns_label(name, 52)) {
        out.add("workload.name", "a Workload's name is a DNS label of at most 52 characters",
                "metadata.name");
    }
    if (!is_connector(spec.connector)) {
        out.add("workload.connector",
                "connector " + cv::quoted(spec.connector) + " is not <cluster>/<namespace>",
                "spec.connector");
    }
    if (spec.agent_kind != core::AgentKind::Vector) {
        out.add("workload.agent_kind", "Workloads run Vector", "spec.agentKind");
    }
    if (!complete_version(spec.version) || has_unicode_space(spec.version)) {
        out.add("workload.version", "version " + cv::quoted(spec.version) + " is not a Vector version",
                "spec.version");
    }
    // An unset image passes, but one that is set must not be empty. A space, ":" or "@" anywhere
    // refuses it.
    if (spec.image && (spec.image->empty() || spec.image->find_first_of(" :@") != std::string::npos)) {
        out.add("workload.image", "image is a repository without tag or digest", "spec.image");
    }
    // The limit itself is allowed: 100 replicas pass and 101 do not.
    if (spec.replicas > 100) out.add("workload.replicas", "replicas is at most 100", "spec.replicas");
}

void check_labels_and_annotations(const Workload& spec, Findings& out) {
    for (const auto& [key, value] : spec.labels) {
        if (key.starts_with("k8s.")) {
            out.add("workload.labels", "label " + cv::quoted(key) + ": k8s.* labels come from the connector",
                    "spec.labels");
        }
    }
    // A separate pass from the prefix test above, so a "k8s." label with an unprintable value gets
    // two findings, and the prefix findings come first in the list.
    for (const auto& [key, value] : spec.labels) {
        if (!core::is_label_key(key) || !is_printable_text(value)) {
            out.add("workload.labels", "invalid label " + cv::quoted(key), "spec.labels");
        }
    }
    for (const auto& [key, value] : spec.pod_annotations) {
        if (!core::is_label_key(key)) {
            // A malformed key is not tested against the reserved ones, so an annotation gets at
            // most one finding.
            out.add("workload.pod_annotations",
                    "annotation " + cv::quoted(key) + " is not a key like example.com/name",
                    "spec.podAnnotations");
        } else if (is_reserved_pod_annotation(key)) {
            out.add(
                "workload.pod_annotations",
                "annotation " + cv::quoted(key) + " is the connector's or changes the pods' security profile",
                "spec.podAnnotations");
        }
    }
}

// Rows 11-15; returns the port names that passed the label test.
std::set<std::string, std::less<>> check_ports(std::string_view name, const Workload& spec, Findings& out) {
    std::set<std::string, std::less<>> port_names;
    std::set<std::string, std::less<>> route_names;
    // A bad Workload name is already reported by check_identity. It is remembered here so that
    // route names derived from it are not reported again for the same cause.
    const bool name_ok = is_dns_label(name, 52);
    for (const WorkloadPort& port : spec.ports) {
        const bool label_ok = is_dns_label(port.name, 15);
        // The insert runs only for a valid label, which keeps malformed names out of the returned
        // set. A second port with the same name fails at the insert.
        if (!label_ok || !port_names.insert(port.name).second) {
            out.add(
                "workload.port",
                "port name " + cv::quoted(port.name) + " must be a unique DNS label of at most 15 characters",
                "spec.ports");
        }
        if (port.port == 0 || port.port == 8686) {
            out.add("workload.port",
                    "port " + std::to_string(port.port) + " is not available (8686 is the Vector API's)",
                    "spec.ports");
        }
        // A port without a protocol passes. UDP is accepted only while the port has no routes; any
        // other text is refused.
        if (port.protocol && *port.protocol != "TCP" && !(*port.protocol == "UDP" && port.routes.empty())) {
            out.add("workload.port",
                    "protocol " + cv::quoted(*port.protocol) + ": TCP, or UDP without routes", "spec.ports");
        }
        for (const WorkloadRoute& route : port.routes) {
            const bool derived = !route.name.has_value();
            // A route without a name gets "<workload>-<port>". Valid parts can still give too long
            // a name: 52 characters, the hyphen and 15 more make 68, above the limit of 63 tested
            // below.
            const std::string route_name = derived ? std::string(name) + "-" + port.name : *route.name;
            const std::string message = "route name " + cv::quoted(route_name) +
                                        " must be a unique DNS label of at most 63 characters";
            // A derived name that fails as a label is let through here when the Workload's name is
            // the bad part, but it still has to be unique. An explicit name gets no such
            // allowance. Route names are compared across all ports of the Workload, not per port.
            if (is_dns_label(route_name, 63) || (derived && !name_ok)) {
                if (!route_names.insert(route_name).second) out.add("workload.route", message, "spec.ports");
            } else {
                out.add("workload.route", message, "spec.ports");
            }
            if (route.host && !is_dns_name(*route.host)) {
                out.add("workload.route", "route host " + cv::quoted(*route.host) + " is not a DNS name",
                        "spec.ports");
            }
        }
    }
    return port_names;
}

void check_spreads_and_env(const Workload& spec, Findings& out) {
    for (const WorkloadSpread& spread : spec.topology_spread) {
        const bool when_ok = !spread.when_unsatisfiable || *spread.when_unsatisfiable == "ScheduleAnyway" ||
                             *spread.when_unsatisfiable == "DoNotSchedule";
        // Both ends of the skew range are allowed, so 1 and 10 pass while 0 and 11 do not. An
        // unset whenUnsatisfiable passes.
        if (!core::is_label_key(spread.topology_key) || spread.max_skew < 1 || spread.max_skew > 10 ||
            !when_ok) {
            out.add("workload.topology_spread",
                    "topologySpread " + cv::quoted(spread.topology_key) +
                        ": a label key, maxSkew 1 to 10, whenUnsatisfiable ScheduleAnyway or DoNotSchedule",
                    "spec.topologySpread");
        }
    }
    std::set<std::string, std::less<>> seen;
    for (const WorkloadEnv& env : spec.env) {
        // Only well-formed names are recorded, so a repeat means a second use of a valid name. The
        // reserved prefixes are tested just for names that pass here, which gives one finding
        // about the name at most.
        const bool named = is_env_name(env.name) && seen.insert(env.name).second;
        if (!named) {
            out.add("workload.env", "env name " + cv::quoted(env.name) + " must be a unique identifier",
                    "spec.env");
        } else if (env.name.starts_with("VECTOR_") || env.name.starts_with("CORVALITH_") ||
                   env.name.starts_with("LD_")) {
            out.add("workload.env",
                    "env name " + cv::quoted(env.name) + ": VECTOR_*, CORVALITH_* and LD_* are reserved",
                    "spec.env");
        }
        // Runs whatever the name test said, so a variable with a bad name and a bad source is
        // reported for both.
        if (auto fault = env_source_fault(env)) {
            out.add("workload.env", "env " + cv::quoted(env.name) + ": " + *fault, "spec.env");
        }
    }
}

// The set of port names must come from check_ports on the same spec. It leaves out malformed
// names, so a monitor that points at such a port is reported here in addition to the port itself.
void check_pod_monitor(const WorkloadPodMonitor& monitor,
                       const std::set<std::string, std::less<>>& port_names, Findings& out) {
    if (!port_names.contains(monitor.port)) {
        out.add("workload.pod_monitor",
                "podMonitor port " + cv::quoted(monitor.port) + " is not one of the Workload's ports",
                "spec.podMonitor.port");
    }
    if (monitor.path &&
        (monitor.path->empty() || !monitor.path->starts_with("/") || has_unicode_space(*monitor.path))) {
        out.add("workload.pod_monitor", "podMonitor path is an absolute URL path", "spec.podMonitor.path");
    }
    // Pairs each field's name with a pointer to its optional, so one loop tests both and can build
    // the path. In the loop, *value is the optional and **value its text; an unset field is
    // skipped.
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"interval", &monitor.interval}, {"scrapeTimeout", &monitor.scrape_timeout}};
    for (const auto& [field, value] : fields) {
        if (*value && !is_scrape_duration(**value)) {
            out.add("workload.pod_monitor",
                    "podMonitor " + std::string(field) + " " + cv::quoted(**value) +
                        " is not a duration like 30s or 1m",
                    key_path("spec.podMonitor", field));
        }
    }
}

void check_resources_and_storage(const Workload& spec, Findings& out) {
    if (spec.resources) {
        // Requests and limits follow the same rule, and the two maps share one path in the
        // findings. No request is compared with its limit.
        for (const StringMap* map : {&spec.resources->requests, &spec.resources->limits}) {
            for (const auto& [key, value] : *map) {
                const bool key_ok = key == "cpu" || key == "memory" || key == "ephemeral-storage";
                if (!key_ok || !is_quantity(value)) {
                    out.add("workload.resources",
                            key + " = " + cv::quoted(value) +
                                ": cpu, memory or ephemeral-storage with a quantity",
                            "spec.resources");
                }
            }
        }
    }
    // The size is required once persistence is present; the storage class is tested only when it
    // is set.
    if (spec.persistence) {
        if (!is_quantity(spec.persistence->size)) {
            out.add("workload.persistence",
                    "size " + cv::quoted(spec.persistence->size) + " is not a quantity",
                    "spec.persistence.size");
        }
        if (spec.persistence->storage_class && !is_dns_name(*spec.persistence->storage_class)) {
            out.add("workload.persistence", "storageClass is a DNS name", "spec.persistence.storageClass");
        }
    }
}

void check_scheduling(const Workload& spec, Findings& out) {
    for (const Toleration& t : spec.tolerations) {
        // An unset operator or effect is accepted. Comparison is exact, so "exists" fails. Both
        // tests end in one finding per toleration.
        const bool op_ok = !t.op || *t.op == "Equal" || *t.op == "Exists";
        const bool effect_ok = !t.effect || *t.effect == "NoSchedule" || *t.effect == "PreferNoSchedule" ||
                               *t.effect == "NoExecute";
        if (!op_ok || !effect_ok) {
            out.add("workload.toleration",
                    "a toleration's operator is Equal or Exists, its effect NoSchedule, PreferNoSchedule or "
                    "NoExecute",
                    "spec.tolerations");
        }
    }
    if (spec.priority_class_name && !is_dns_name(*spec.priority_class_name)) {
        out.add("workload.priority_class", "priorityClassName is a DNS name", "spec.priorityClassName");
    }
}

}  // namespace

// The order of the calls sets the order of the findings. It matters beyond that in one place:
// check_ports has to run before check_pod_monitor, which needs its result. A podMonitor is
// optional and skipped when absent.
void check_workload(std::string_view name, const Workload& spec, Findings& out) {
    check_identity(name, spec, out);
    check_labels_and_annotations(spec, out);
    const auto port_names = check_ports(name, spec, out);
    check_spreads_and_env(spec, out);
    if (spec.pod_monitor) check_pod_monitor(*spec.pod_monitor, port_names, out);
    check_resources_and_storage(spec, out);
    check_workload_volumes(spec, out);
    check_scheduling(spec, out);
}

}  // namespace cv::spec
