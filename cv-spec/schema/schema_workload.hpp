// Records of Workload specs: the agent deployment, its volumes, containers and scheduling.
// In-class initialisers are the values of absent keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cv-core/agent_kind.hpp"

namespace cv::spec {

using StringMap = std::map<std::string, std::string>;

// The defaulted operator== of these records compares member by member. Lists of them are therefore
// equal only when their entries come in the same order.
struct WorkloadKeyPath {
    std::string key;
    std::string path;
    bool operator==(const WorkloadKeyPath&) const = default;
};

// `optional` has three states: unset, false and true. Unset and false compare as different, so a
// comparison can tell a key left out from one written as false.
struct WorkloadProjectedObject {
    std::string name;
    std::vector<WorkloadKeyPath> items;
    std::optional<bool> optional;
    bool operator==(const WorkloadProjectedObject&) const = default;
};

struct WorkloadFieldPath {
    std::string path;
    std::string field_path;
    bool operator==(const WorkloadFieldPath&) const = default;
};

struct WorkloadDownwardApi {
    std::vector<WorkloadFieldPath> items;
    bool operator==(const WorkloadDownwardApi&) const = default;
};

// Each source is a separate optional, so the type can hold none, one or several of them; code that
// reads it has to test each member.
struct WorkloadProjection {
    std::optional<WorkloadProjectedObject> config_map;
    std::optional<WorkloadProjectedObject> secret;
    std::optional<WorkloadDownwardApi> downward_api;
    bool operator==(const WorkloadProjection&) const = default;
};

struct WorkloadProjected {
    std::vector<WorkloadProjection> sources;
    bool operator==(const WorkloadProjected&) const = default;
};

// `size_limit` stays text and is not turned into a number. Equality is thus by spelling: "1Gi" and
// "1024Mi" name the same Kubernetes quantity but compare as different.
struct WorkloadEmptyDir {
    std::optional<std::string> size_limit;
    std::optional<std::string> medium;
    bool operator==(const WorkloadEmptyDir&) const = default;
};

// The five sources from `config_map` to `projected` are independent optionals, and the type does
// not enforce a choice between them. A new kind of source needs a member here and an entry in the
// field table.
struct WorkloadVolume {
    std::string name;
    std::string mount_path;
    bool read_only = true;
    std::optional<std::string> config_map;
    std::optional<std::string> secret;
    std::optional<std::string> persistent_volume_claim;
    std::optional<WorkloadEmptyDir> empty_dir;
    std::optional<WorkloadProjected> projected;
    bool operator==(const WorkloadVolume&) const = default;
};

struct WorkloadKeyRef {
    std::string name;
    std::string key;
    std::optional<bool> optional;
    bool operator==(const WorkloadKeyRef&) const = default;
};

struct WorkloadFieldRef {
    std::string field_path;
    bool operator==(const WorkloadFieldRef&) const = default;
};

struct WorkloadResourceFieldRef {
    std::string resource;
    std::optional<std::string> divisor;
    bool operator==(const WorkloadResourceFieldRef&) const = default;
};

// The two key references share a type, so only the member that is set tells a config map from a
// secret.
struct WorkloadEnvSource {
    std::optional<WorkloadKeyRef> config_map_key_ref;
    std::optional<WorkloadKeyRef> secret_key_ref;
    std::optional<WorkloadFieldRef> field_ref;
    std::optional<WorkloadResourceFieldRef> resource_field_ref;
    bool operator==(const WorkloadEnvSource&) const = default;
};

// An unset `value` differs from an empty one: the first has no text, the second gives the variable
// an empty text.
struct WorkloadEnv {
    std::string name;
    std::optional<std::string> value;
    std::optional<WorkloadEnvSource> value_from;
    bool operator==(const WorkloadEnv&) const = default;
};

struct WorkloadRoute {
    std::optional<std::string> name;
    std::optional<std::string> host;
    bool operator==(const WorkloadRoute&) const = default;
};

// `port` covers 0 to 65535, the full range of std::uint16_t. `routes` is a plain vector, so a
// missing list and an empty one look the same here.
struct WorkloadPort {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> protocol;
    std::vector<WorkloadRoute> routes;
    bool operator==(const WorkloadPort&) const = default;
};

// Both maps are ordered by key, so two resources written in a different key order compare equal.
// Their values are compared as text.
struct WorkloadResources {
    StringMap requests;
    StringMap limits;
    bool operator==(const WorkloadResources&) const = default;
};

struct WorkloadPodMonitor {
    std::string port;
    std::optional<std::string> path;
    std::optional<std::string> interval;
    std::optional<std::string> scrape_timeout;
    bool operator==(const WorkloadPodMonitor&) const = default;
};

// `topology_spread` of Workload holds a list of these, each with its own skew.
struct WorkloadSpread {
    std::string topology_key;
    std::uint32_t max_skew = 1;
    std::optional<std::string> when_unsatisfiable;
    bool operator==(const WorkloadSpread&) const = default;
};

struct Toleration {
    std::optional<std::string> key;
    std::optional<std::string> op;  // `operator`
    std::optional<std::string> value;
    std::optional<std::string> effect;
    bool operator==(const Toleration&) const = default;
};

struct WorkloadPersistence {
    std::string size;
    std::optional<std::string> storage_class;
    bool operator==(const WorkloadPersistence&) const = default;
};

// The `spec` table of a Workload document.
struct Workload {
    std::string connector;
    // The initialiser only gives a Workload built in code a definite kind; the field table lists
    // `agentKind` as req.
    core::AgentKind agent_kind = core::AgentKind::Telegraf;
    std::string version;
    std::optional<std::string> image;
    std::uint32_t replicas = 1;
    StringMap labels;
    StringMap pod_annotations;
    std::vector<WorkloadPort> ports;
    // An unset `resources` is not equal to one that is set with two empty maps, whereas the plain
    // maps and vectors of this struct cannot tell absent from empty.
    std::optional<WorkloadResources> resources;
    std::optional<WorkloadPersistence> persistence;
    std::vector<WorkloadVolume> volumes;
    // This is an optional count, so 0 is a value of its own and differs from unset. The integer
    // type leaves no room for a percentage such as "25%".
    std::optional<std::uint32_t> max_unavailable;
    StringMap node_selector;
    std::vector<Toleration> tolerations;
    std::optional<std::string> priority_class_name;
    std::vector<WorkloadSpread> topology_spread;
    std::vector<WorkloadEnv> env;
    std::optional<WorkloadPodMonitor> pod_monitor;
    bool operator==(const Workload&) const = default;
};

}  // namespace cv::spec
