/*
 * Checks the volumes of a Workload and appends a finding for what it refuses. For each volume the
 * entry point tests the name, counts the sources, looks into the source's details and then tests
 * the mount path; a failed step does not stop the next, so one volume can give several findings.
 * The helpers below return the first fault as text or an empty optional, and the caller puts the
 * volume's name in front of it.
 */
#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "cv-core/text.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/rules/rules_common.hpp"
#include "cv-spec/rules/workload_checks.hpp"

namespace cv::spec {

namespace {

constexpr std::array<std::string_view, 4> kReservedRoots = {"/etc/vector", "/var/lib/vector",
                                                            "/var/run/secrets", "/tmp"};
constexpr std::array<std::string_view, 4> kReservedNames = {"tmp", "data", "identity", "bootstrap"};

// The absolute path with "//" collapsed, "." segments dropped and no trailing "/" ("/" stays "/"),
// as a container runtime would resolve it before mounting.
std::string clean_absolute_path(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    // The bound is <= so that a start equal to the size still gives one last, empty segment. For
    // "/a//./b/" the segments are "", "a", "", ".", "b" and "", which leaves "/a/b".
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view segment = path.substr(start, slash - start);
        if (!segment.empty() && segment != ".") {
            out += '/';
            out += segment;
        }
        start = slash + 1;
    }
    return out.empty() ? std::string("/") : out;
}

bool is_allowed_mount_path(std::string_view path) {
    // This must come before the cleaning, which keeps ".." as an ordinary segment. The test is on
    // the raw text, so a name such as "/a..b" is refused too.
    if (path.empty() || !path.starts_with("/") || path.find("..") != std::string_view::npos) return false;
    const std::string clean = clean_absolute_path(path);
    for (const std::string_view root : kReservedRoots) {
        // The path differs from the root and starts with it, so it is longer and the index is in
        // range. The "/" test keeps whole segments apart: "/tmp/x" is refused, "/tmpfiles" is not.
        if (clean == root || (clean.starts_with(root) && clean[root.size()] == '/')) return false;
    }
    return true;
}

// An empty items list passes; the name is still tested.
bool is_projected_object_ok(const WorkloadProjectedObject& object) {
    if (!is_dns_name(object.name)) return false;
    for (const WorkloadKeyPath& item : object.items) {
        if (!is_object_key(item.key) || !is_relative_item_path(item.path)) return false;
    }
    return true;
}

std::optional<std::string> projection_fault(const WorkloadProjection& source) {
    const int members = int(source.config_map.has_value()) + int(source.secret.has_value()) +
                        int(source.downward_api.has_value());
    // The code below relies on this count: once configMap and secret are both unset, downwardAPI
    // must be the one that is set.
    if (members != 1) return "a projected source names exactly one of configMap, secret, downwardAPI";
    const auto& object = source.config_map ? source.config_map : source.secret;
    if (object) {
        if (!is_projected_object_ok(*object)) {
            return "projected " + cv::quoted(object->name) +
                   ": an object name, keys and relative paths without ..";
        }
        return std::nullopt;
    }
    const WorkloadDownwardApi& api = *source.downward_api;
    // Unlike a projected object, a downwardAPI source without items is a fault.
    bool ok = !api.items.empty();
    for (const WorkloadFieldPath& item : api.items) {
        if (!is_relative_item_path(item.path) || !is_volume_field_path(item.field_path)) ok = false;
    }
    if (!ok) {
        return std::string(
            "projected downwardAPI: relative paths and metadata fields (name, namespace, uid, labels, "
            "annotations)");
    }
    return std::nullopt;
}

// Looks only into emptyDir and projected, the two sources with inner structure; the caller tests
// the object names of the other three. A volume with neither gives no fault here.
std::optional<std::string> source_fault(const WorkloadVolume& volume) {
    if (volume.empty_dir) {
        const WorkloadEmptyDir& dir = *volume.empty_dir;
        if (dir.size_limit && !is_quantity(*dir.size_limit)) return "emptyDir sizeLimit is not a quantity";
        if (dir.medium && *dir.medium != "Memory") return "emptyDir medium is Memory or left out";
    }
    if (volume.projected) {
        if (volume.projected->sources.empty()) return "projected has no sources";
        for (const WorkloadProjection& source : volume.projected->sources) {
            if (auto fault = projection_fault(source)) return fault;
        }
    }
    return std::nullopt;
}

}  // namespace

void check_workload_volumes(const Workload& spec, Findings& out) {
    static constexpr std::string_view kCode = "workload.volume";
    static constexpr std::string_view kPath = "spec.volumes";
    std::set<std::string, std::less<>> seen;
    for (const WorkloadVolume& volume : spec.volumes) {
        const std::string name = cv::quoted(volume.name);
        // The insert comes last, so a malformed or reserved name never enters the set. The first
        // use of a good name passes and each later one is reported.
        const bool fresh = is_dns_label(volume.name, 63) &&
                           std::ranges::find(kReservedNames, volume.name) == kReservedNames.end() &&
                           seen.insert(volume.name).second;
        if (!fresh)
            out.add(kCode, "volume name " + name + " is reserved, repeated or no DNS label",
                    std::string(kPath));
        const int sources = int(volume.config_map.has_value()) + int(volume.secret.has_value()) +
                            int(volume.persistent_volume_claim.has_value()) +
                            int(volume.empty_dir.has_value()) + int(volume.projected.has_value());
        if (sources != 1) {
            out.add(kCode,
                    "volume " + name +
                        " names exactly one of configMap, secret, persistentVolumeClaim, emptyDir, projected",
                    std::string(kPath));
        }
        if (auto fault = source_fault(volume))
            out.add(kCode, "volume " + name + ": " + *fault, std::string(kPath));
        // The three plain object names share one test. The break keeps this to one finding per
        // volume, even when several sources are set.
        for (const auto* object : {&volume.config_map, &volume.secret, &volume.persistent_volume_claim}) {
            if (*object && !is_dns_name(**object)) {
                out.add(kCode, "volume " + name + ": the object is a DNS name", std::string(kPath));
                break;
            }
        }
        if (!is_allowed_mount_path(volume.mount_path)) {
            // The list in the message is built from the array that the test uses, so a new root
            // shows up in both.
            std::string roots;
            for (const std::string_view root : kReservedRoots) {
                if (!roots.empty()) roots += ", ";
                roots += root;
            }
            out.add(kCode,
                    "mountPath " + cv::quoted(volume.mount_path) + " must be absolute and outside " + roots,
                    std::string(kPath));
        }
    }
}

}  // namespace cv::spec
