// Exact checks of Workload values that go straight to Kubernetes: resource names, downward-API
// field paths, projected item paths and reserved pod annotations. No trimming, no case folding.
#pragma once

#include <string_view>

namespace cv::spec {

// requests.cpu, requests.memory, requests.ephemeral-storage and the same three under limits.
bool is_resource_field_name(std::string_view s) noexcept;

// A pod field of the downward API: metadata.name/namespace/uid, spec.nodeName,
// spec.serviceAccountName, status.hostIP(s), status.podIP(s), metadata.labels['k'] or
// metadata.annotations['k'] (k non-empty, without "'").
bool is_pod_field_path(std::string_view s) noexcept;

// A downward-API item of a projected volume: metadata.labels, metadata.annotations, or a pod
// field path under "metadata.".
bool is_volume_field_path(std::string_view s) noexcept;

// A relative file path: not empty, no leading "/", no empty and no ".." segment.
bool is_relative_item_path(std::string_view s) noexcept;

// Keys kept out of user hands: our own "corvalith.io/" annotations, AppArmor and seccomp
// profiles, and OpenShift's "openshift.io/required-scc".
bool is_reserved_pod_annotation(std::string_view key) noexcept;

}  // namespace cv::spec
