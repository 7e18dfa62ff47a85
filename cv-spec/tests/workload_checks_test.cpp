/*
 * Table-driven checks of the predicates that vet workload settings: resource field names, field
 * paths, item paths and annotation keys. Each test runs one list of inputs with the expected
 * answers, placing near misses beside accepted forms. The message or trace names the input, so a
 * failing row can be found.
 */
#include "cv-spec/rules/workload_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv::spec {
namespace {

// Matching is exact: a different case or a trailing space is enough to refuse a name.
TEST(WorkloadChecks, ResourceFieldNames) {
    const std::pair<std::string, bool> cases[] = {
        {"requests.cpu", true},
        {"requests.memory", true},
        {"requests.ephemeral-storage", true},
        {"limits.cpu", true},
        {"limits.memory", true},
        {"limits.ephemeral-storage", true},
        {"cpu", false},
        {"requests.CPU", false},
        {"requests.cpu ", false},
        {"", false},
        {"limits.storage", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_resource_field_name(text), ok) << text;
}

// The two predicates overlap without either containing the other. Node, account and IP fields are
// for pods only, while the whole maps metadata.labels and metadata.annotations are for volumes
// only. A single entry such as metadata.labels['app'] suits both, provided its key is not empty,
// holds no single quote and is closed by '] at the very end.
TEST(WorkloadChecks, PodAndVolumeFieldPaths) {
    const struct {
        std::string path;
        bool pod;
        bool volume;
    } cases[] = {
        {"metadata.name", true, true},
        {"metadata.namespace", true, true},
        {"metadata.uid", true, true},
        {"spec.nodeName", true, false},
        {"spec.serviceAccountName", true, false},
        {"status.hostIP", true, false},
        {"status.hostIPs", true, false},
        {"status.podIP", true, false},
        {"status.podIPs", true, false},
        {"metadata.labels['app']", true, true},
        {"metadata.annotations['a.b/c d']", true, true},
        {"metadata.labels['']", false, false},
        {"metadata.labels['a'b']", false, false},
        {"metadata.labels['app'", false, false},
        {"metadata.labels[app]", false, false},
        {"metadata.labels['app']x", false, false},
        {"metadata.labels", false, true},
        {"metadata.annotations", false, true},
        {"metadata.Name", false, false},
        {"metadata.name ", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_pod_field_path(c.path), c.pod);
        EXPECT_EQ(is_volume_field_path(c.path), c.volume);
    }
}

// Only a whole ".." segment is refused, so "a..b" passes and "a/../b" does not. Empty segments
// fail too, which rules out leading, doubled and trailing slashes.
TEST(WorkloadChecks, RelativeItemPaths) {
    const std::pair<std::string, bool> cases[] = {
        {"a/b", true}, {"./a", true},   {"a..b", true},  {"a/.hidden", true}, {"a", true},
        {"", false},   {"/a", false},   {"a//b", false}, {"a/", false},       {"a/../b", false},
        {"..", false}, {"../a", false}, {"a/..", false},
    };
    for (const auto& [path, ok] : cases) EXPECT_EQ(is_relative_item_path(path), ok) << path;
}

// Some keys are reserved by prefix up to and including the slash, so
// "seccomp.security.alpha.kubernetes.io" without it is free. The required-scc key is matched
// whole: adding "-x" frees it.
TEST(WorkloadChecks, ReservedPodAnnotations) {
    const std::pair<std::string, bool> cases[] = {
        {"corvalith.io/connector", true},
        {"container.apparmor.security.beta.kubernetes.io/app", true},
        {"container.apparmor.security.beta.kubernetes.io/", true},
        {"seccomp.security.alpha.kubernetes.io/pod", true},
        {"seccomp.security.alpha.kubernetes.io/anything/else", true},
        {"container.seccomp.security.alpha.kubernetes.io/app", true},
        {"openshift.io/required-scc", true},
        {"openshift.io/required-scc-x", false},
        {"openshift.io/other", false},
        {"example.com/team", false},
        {"Corvalith.io/connector", false},
        {"seccomp.security.alpha.kubernetes.io", false},
    };
    for (const auto& [key, reserved] : cases) EXPECT_EQ(is_reserved_pod_annotation(key), reserved) << key;
}

}  // namespace
}  // namespace cv::spec
