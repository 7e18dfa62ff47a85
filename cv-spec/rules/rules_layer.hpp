// The metadata rules every spec object goes through, and the kind rules of Layers and Routes.
#pragma once

#include <string_view>

#include "cv-spec/rules/findings.hpp"
#include "cv-spec/schema/document.hpp"

namespace cv::spec {

// Name by the kind's object-name rule, owner a team slug, the file under the kind's directory,
// printable labels with valid keys.
void check_metadata_rules(SpecKind kind, const Metadata& metadata, Findings& out);

// Instance keys by the agent kind's layout, no raw settings instances, elastic-agent input
// types, then non-empty tag keys.
void check_layer_rules(const LayerSpec& spec, Findings& out);

// The output table's shape for the route's agent kind; at most one finding.
void check_route_rules(const RouteSpec& spec, Findings& out);

}  // namespace cv::spec
