// The catalog's version order and its default bundle version.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"

namespace cv::commands {

// Two version texts: by Semantic Versioning 2.0.0 precedence when both are such versions, build
// metadata only breaking the remaining ties (none lowest; numeric identifiers by value, then
// length, below alphanumeric ones in byte order); otherwise as byte strings.
std::strong_ordering compare_catalog_versions(std::string_view a, std::string_view b) noexcept;

// The highest version among the catalog's bundles of `kind` ("/api/v1/catalog/bundles"); none is
// the error "no catalog bundle for {kind}".
std::string find_catalog_bundle(const CommandContext& ctx, AgentKind kind);

}  // namespace cv::commands
