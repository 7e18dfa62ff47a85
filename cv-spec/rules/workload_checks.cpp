/*
 * Exact, case-sensitive predicates over fixed tables and two small string scans. They return just
 * a bool and no reason, so the caller has to word the error. is_volume_field_path builds on
 * is_pod_field_path, so a new "metadata." entry in kPodFields widens both.
 */
#include "cv-spec/rules/workload_checks.hpp"

#include <array>

namespace cv::spec {

namespace {

constexpr std::array<std::string_view, 6> kResourceNames = {
    "requests.cpu", "requests.memory", "requests.ephemeral-storage",
    "limits.cpu",   "limits.memory",   "limits.ephemeral-storage",
};

constexpr std::array<std::string_view, 9> kPodFields = {
    "metadata.name", "metadata.namespace", "metadata.uid", "spec.nodeName", "spec.serviceAccountName",
    "status.hostIP", "status.hostIPs",     "status.podIP", "status.podIPs",
};

// Reserved annotation key prefixes, tested in this order.
constexpr std::array<std::string_view, 4> kReservedPrefixes = {
    "corvalith.io/",
    "container.apparmor.security.beta.kubernetes.io/",
    "seccomp.security.alpha.kubernetes.io/",
    "container.seccomp.security.alpha.kubernetes.io/",
};
constexpr std::string_view kOpenShiftScc = "openshift.io/required-scc";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) noexcept {
    for (const std::string_view x : list) {
        if (x == s) return true;
    }
    return false;
}

// "<map>['key']" with a non-empty key free of "'".
bool is_key_reference(std::string_view s, std::string_view map) noexcept {
    if (!s.starts_with(map)) return false;
    s.remove_prefix(map.size());
    // The minimum of 5 is two characters at each end plus a key of at least one, so "['']" fails.
    // It also rejects "[']", where the start and end tests match the same quote and the size minus
    // 4 below would wrap around.
    if (!s.starts_with("['") || !s.ends_with("']") || s.size() < 5) return false;
    // For "['app']", 7 characters long, this is substr(2, 3), which gives "app".
    const std::string_view key = s.substr(2, s.size() - 4);
    return key.find('\'') == std::string_view::npos;
}

}  // namespace

bool is_resource_field_name(std::string_view s) noexcept {
    return one_of(kResourceNames, s);
}

bool is_pod_field_path(std::string_view s) noexcept {
    return one_of(kPodFields, s) || is_key_reference(s, "metadata.labels") ||
           is_key_reference(s, "metadata.annotations");
}

bool is_volume_field_path(std::string_view s) noexcept {
    // The whole maps are accepted here but not by is_pod_field_path, which needs a key such as
    // metadata.labels['app'].
    if (s == "metadata.labels" || s == "metadata.annotations") return true;
    // The prefix test drops the pod fields under "spec." and "status.", such as spec.nodeName.
    return s.starts_with("metadata.") && is_pod_field_path(s);
}

bool is_relative_item_path(std::string_view s) noexcept {
    if (s.empty() || s.front() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = s.find('/', start);
        const std::string_view segment =
            s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
        // Segments are compared whole, so "a/..b" passes and "a/../b" fails. A trailing slash
        // leaves an empty last segment: "a/b/" gives "a", "b", then "" and is refused.
        if (segment.empty() || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_reserved_pod_annotation(std::string_view key) noexcept {
    for (const std::string_view prefix : kReservedPrefixes) {
        if (key.starts_with(prefix)) return true;
    }
    // Unlike the prefixes above, this key must match in full.
    return key == kOpenShiftScc;
}

}  // namespace cv::spec
