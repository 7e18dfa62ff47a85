// The canonical TOML text of single values and keys, as written on the right of "{} = {}" in a
// spec file: scalars, basic and multi-line literal strings, one-line arrays and inline tables.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::spec {

// A fixed key order: these keys first, in this order, then all other keys in byte order.
using KeyOrder = std::span<const std::string_view>;

// The entries of `table` in canonical order: the keys of `order` that it has, in that order, then
// its other keys in byte order.
std::vector<std::pair<std::string_view, const nlohmann::json*>> ordered_keys(const nlohmann::json& table,
                                                                             KeyOrder order);

// Appends the canonical text of a value. TOML holds no null and no integer above
// 9223372036854775807: such a value (at any depth) throws NotToml rather than writing text that
// does not read back.
void append_canonical_value(std::string& out, const nlohmann::json& value);
// The same text for showing a value, which never fails: a null is written as "", an integer
// above that bound in full, and a NaN or infinite float as nan, inf or -inf.
std::string display_value_text(const nlohmann::json& value);
void append_display_value(std::string& out, const nlohmann::json& value);

// The length of the canonical text of `value` when it is at most `cap` bytes, otherwise some
// number above `cap`; stops measuring once the cap is passed.
std::size_t canonical_value_length(const nlohmann::json& value, std::size_t cap);

// Appends "{ k = v, ... }" with the entries in `order`; "{  }" for an empty table.
void append_inline_table(std::string& out, const nlohmann::json& table, KeyOrder order);

// Appends a key as written: bare when it is non-empty ASCII letters, digits, "-" and "_", otherwise
// a basic string.
void append_toml_key(std::string& out, std::string_view key);

// A double-quoted TOML string with \b \t \n \f \r \" \\ escapes and \uXXXX for other controls.
std::string basic_string_text(std::string_view text);
// A multi-line literal string ('''\n...''') for multi-line texts that it can hold exactly,
// otherwise a basic string.
std::string toml_string_text(std::string_view text);

// The shortest round-trip text of a finite float: "3.0", "0.1", "-0.0", "1e16", "9e-5".
std::string float_text(double value);

// Throws NotToml naming the first place (in key order) of a value TOML cannot hold: a null, an
// integer above 9223372036854775807, a NaN or infinite float. `at` names the value itself (a
// key path; empty for a whole document) and starts the place named in the message.
void check_toml_representable(const nlohmann::json& value, std::string_view at = {});

}  // namespace cv::spec
