// Spec object kinds with their names and working-copy directories, and the name rules of the
// spec layer.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "cv-core/agent_kind.hpp"

namespace cv::spec {

using core::agent_kind_from_str;
using core::agent_kind_name;
using core::AgentKind;

// The kind of a spec object. The order is fixed: tables indexed by kind follow it.
enum class SpecKind : std::uint8_t {
    Layer,
    Route,
    Secret,
    Test,
    TestModule,
    Monitor,
    Suite,
    Usage,
    Workload,
    RolloutPolicy,
    ApprovalPolicy,
    Settings,
    Placement,
    Template,
    Targets,
    Pipeline,
    Attachment,
    Environment,
};

inline constexpr std::size_t spec_kind_count = 18;

inline constexpr std::array<SpecKind, spec_kind_count> all_spec_kinds = {
    SpecKind::Layer,      SpecKind::Route,         SpecKind::Secret,         SpecKind::Test,
    SpecKind::TestModule, SpecKind::Monitor,       SpecKind::Suite,          SpecKind::Usage,
    SpecKind::Workload,   SpecKind::RolloutPolicy, SpecKind::ApprovalPolicy, SpecKind::Settings,
    SpecKind::Placement,  SpecKind::Template,      SpecKind::Targets,        SpecKind::Pipeline,
    SpecKind::Attachment, SpecKind::Environment,
};

// The kind's name as written in the `kind` key: "Layer", "RolloutPolicy", ...
std::string_view spec_kind_name(SpecKind kind) noexcept;

// The kind's directory in a working copy, relative to its root and ending in "/":
// "layers/", "policies/rollout/", "usage/", ...
std::string_view spec_kind_directory(SpecKind kind) noexcept;

// The kind whose name equals `text` exactly; throws cv::Error "unknown SpecKind {}" (the text in
// quoted form) otherwise.
SpecKind spec_kind_from_str(std::string_view text);

// 1-63 bytes of a-z, 0-9 and "-", the first a letter or digit (owners are team slugs).
bool is_slug(std::string_view text) noexcept;

// At most 256 characters, none of them a control character (below U+0020, U+007F-U+009F).
bool is_printable_text(std::string_view text) noexcept;

// Secret names: one or more of A-Z, a-z, 0-9, "_". Other kinds: 1-253 bytes of a-z, 0-9, "." and
// "-", beginning and ending with a letter or digit.
bool is_valid_object_name(SpecKind kind, std::string_view name) noexcept;

// One or more of A-Z, a-z, 0-9 and "_" (a leading digit is fine).
bool is_identifier(std::string_view text) noexcept;

}  // namespace cv::spec
