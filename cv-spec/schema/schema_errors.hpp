// Errors of reading typed spec records from JSON values: the path of the offending value, the
// fixed message templates and the texts that describe values and name lists.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/error.hpp"

namespace cv::spec {

// One step from the value handed to a reader down to the failing value.
struct PathSegment {
    enum class Kind : std::uint8_t { Index, Key, Variant, Unknown };
    Kind kind = Kind::Unknown;
    std::uint64_t index = 0;  // Index
    std::string text;         // Key, Variant
    bool operator==(const PathSegment&) const = default;
};

// The path of the first failure, outermost step first. Empty: the value handed in failed.
using ErrorPath = std::vector<PathSegment>;

// "." for the empty path; otherwise keys and variants as they are (no quoting), "." before every
// segment but the first that is not an index, indexes as "[n]", an unknown segment as "?":
// "browser.cookies[0].name", "stages[0][2]", "[1]".
std::string format_error_path(const ErrorPath& path);

// A value refused while reading typed records: the reading error's text (`message()`) and,
// beside it, the path of the value that failed. The display text is the message alone.
class SchemaReadError : public Error {
  public:
    SchemaReadError(std::string message, ErrorPath path)
        : Error(std::move(message)), path_(std::move(path)) {}
    const ErrorPath& path() const noexcept { return path_; }
    // The message the user sees: the error alone when the path's text is ".", otherwise
    // "{path}: {error}".
    std::string rendered() const;
    std::shared_ptr<const Error> clone() const override { return std::make_shared<SchemaReadError>(*this); }

  private:
    ErrorPath path_;
};

// How a JSON value is named in "invalid type" and "invalid value" errors: "null",
// "boolean `true`", "integer `-1`", "floating point `8080.0`", "string \"…\"" (escaped),
// "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// A double as error texts write it: shortest round-trip digits, fixed notation for decimal
// exponents -5..15 ("8080.0", "0.00001", "1000000000000000.0"), scientific otherwise ("1e+16",
// "1e-6", "1.5e-7"); "-0.0", "0.0"; "NaN", "inf", "-inf".
std::string format_json_float(double value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (names in the order given).
std::string format_expected_names(std::span<const std::string_view> names);

// The reading error texts.
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::uint64_t count, std::string_view expected);
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);
std::string missing_field_text(std::string_view key);

// "struct X" and the array form's "struct X with N elements" ("element" when N is 1).
std::string struct_expected_text(std::string_view name);
std::string struct_array_expected_text(std::string_view name, std::size_t fields);

}  // namespace cv::spec
