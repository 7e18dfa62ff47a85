// The one canonical TOML text of a spec object: its layout follows from the content alone
// (fixed key orders, which tables are sections and which inline, blank lines), and the comments
// carried from the source file are put back next to their items.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cv-spec/schema/kinds.hpp"
#include "cv-spec/text/canonical_values.hpp"
#include "cv-spec/text/comments.hpp"

namespace cv::spec {

// The state of one writing run: the text so far and the comments to put back.
struct CanonicalWriter {
    explicit CanonicalWriter(const CarriedComments& carried);

    std::string out;
    const CarriedComments& comments;
    // A 64-bit filter over the last keys of the paths that carry comments: most items have none,
    // and one bit test spares them the search by whole path.
    std::uint64_t commented_key_bits = 0;
    // Comment lines of a table written without a header of its own, waiting for the first line
    // written for it (the header of its first section), where a reader finds them again.
    std::vector<std::string> deferred;
};

// The canonical text of a spec object given as JSON (members `apiVersion`, `kind`, `metadata`,
// `spec`; others are ignored). Throws NotToml when the object holds a value TOML cannot hold
// (a null, an integer above 9223372036854775807).
std::string canonical_spec_text(const nlohmann::json& object, SpecKind kind, const CarriedComments& comments);

// Appends one "key = value" line with the comments recorded for `comment_path` (which ends
// with the key).
void write_key_line(CanonicalWriter& writer, const CommentPath& comment_path, std::string_view key,
                    std::string_view value_text);

// Whether a table-valued entry `key` is written as an inline table on its key line.
bool is_inline_table(std::string_view key, const nlohmann::json& table, bool free_form);
// Whether a parameter definition fits on one line (no nested table, at most 120 bytes).
bool fits_inline_param(const nlohmann::json& table);
// The value forms that are never sections: secret, parameter and target references, `each =
// true`, a lone `label`.
bool is_always_inline_table(const nlohmann::json& table);

}  // namespace cv::spec
