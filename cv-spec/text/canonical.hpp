// The one canonical TOML text of a spec object: its layout follows from the content alone
// (fixed key orders, which tables are sections and which inline, blank lines), and the comments
// carried from the source file are put back next to their items.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cv-spec/schema/kinds.hpp"
#include "cv-spec/text/canonical_values.hpp"
#include "cv-spec/text/comments.hpp"

namespace cv::spec {

// The canonical text of a spec object given as JSON (members `apiVersion`, `kind`, `metadata`,
// `spec`; others are ignored). Throws NotToml when the object holds a value TOML cannot hold
// (a null, an integer above 9223372036854775807).
std::string canonical_spec_text(const nlohmann::json& object, SpecKind kind, const CarriedComments& comments);

// Whether a table-valued entry `key` is written as an inline table on its key line.
bool is_inline_table(std::string_view key, const nlohmann::json& table, bool free_form);
// Whether a parameter definition fits on one line (no nested table, at most 120 bytes).
bool fits_inline_param(const nlohmann::json& table);
// The value forms that are never sections: secret, parameter and target references, `each =
// true`, a lone `label`.
bool is_always_inline_table(const nlohmann::json& table);

}  // namespace cv::spec
