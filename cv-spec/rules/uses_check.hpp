// The rules of a Layer's template uses: use and template names, the tags and alert labels each
// use ends up with, and the label and target-set references among its `with` values.
#pragma once

#include <string>

#include "cv-spec/rules/findings.hpp"
#include "cv-spec/schema/hand_kinds.hpp"
#include "cv-spec/schema/typed_fields.hpp"

namespace cv::spec {

// The uses and useDefaults of a Layer.
void check_uses(const LayerSpec& spec, Findings& out);

// The tag and alert-label rules of one use (or of useDefaults) at `path`.
void check_use_tags(bool telegraf, const std::string& path, const TextMap& tags, const TextMap& alert_labels,
                    Findings& out);

// A tag name: an ASCII letter or "_" first, then ASCII letters, digits and "_", not beginning with
// "__" (the reserved names are judged apart).
bool is_tag_name(std::string_view name) noexcept;

// "template_version", "template" and "host": tags the rendering sets itself.
bool is_reserved_tag(std::string_view name) noexcept;

}  // namespace cv::spec
