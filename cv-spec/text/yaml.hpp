// The YAML reader every importer shares: YAML text to a JSON value, plain scalars typed by the
// YAML 1.2 core schema, or as the agent whose file it is types them (quoted and !!str scalars
// stay strings).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::spec {

// How plain scalars are typed, and how tagged scalars and merge keys are read.
enum class YamlScalars {
    // The YAML 1.2 core schema: spec files and every input read without an agent's own rules.
    // Every tagged scalar but a plain one is a text; "<<" merges maps into their map after its own
    // keys, which win.
    core,
    // YAML 1.1 as Filebeat and Winlogbeat read it (yaml.v2): y|Y|yes|Yes|YES|on|On|ON and n|N|no|No|
    // NO|off|Off|OFF are booleans besides true and false, 0777 is octal, 0b101 binary, 018 (no
    // octal number) the float 18, -0x1F takes its sign, "_" may stand between the digits of a number
    // (1_000, .2_5) and a prefix may be in capitals (0X40, 0B101, 0O17). A radix number too large for
    // 64 bits stays a text. A scalar tagged !!bool, !!int, !!float or !!null is read as a plain one and
    // refused when its value is of another type (an integer under !!float becomes a float; a null
    // under it, ~, '' or nothing, is refused). "<<" merges where it stands: it
    // replaces the keys written before it, those after it replace the merged ones.
    beats,
    // YAML 1.1 as Puppet reads Hiera data (Ruby's reader): the booleans without y and n, which stay
    // texts, and "," between the digits of a decimal number (10,000). A scalar tagged !!bool, !!int
    // or !!null is read as a plain one, one tagged !!float as a number or refused. "<<" merges as
    // for the beats; a "<<" whose value is no map or list of maps is a key like any other.
    puppet,
};

// Reads one YAML document. An empty text (or comments only) gives null. Throws ParseError
// "{name}: not valid YAML: {reason}" for a syntax error (a token no node takes, such as a ","
// outside brackets: "unexpected \",\" at line {}, column {}"), a repeated key, a second non-empty
// document, nesting deeper than 256 levels, more than 1000000 values after expanding aliases, a
// text that is not UTF-8 or holds a NUL ("invalid UTF-8 at line {}, column {}", "a NUL character
// at line {}, column {}"), or a key or value that yaml-cpp gives back as bytes that are not UTF-8
// ("a text that is not UTF-8 at line {}, column {}").
// Aliases expand. Under the agents' rules a scalar tagged for a type it cannot take is refused:
// "a !!{tag} cannot hold \"{scalar}\" at line {}, column {}".
nlohmann::json read_yaml(std::string_view name, std::string_view text,
                         YamlScalars scalars = YamlScalars::core);

// A plain scalar that is one whole reference to an environment variable (${NAME}, ${NAME:-default},
// ${NAME-default}, ${NAME:?message}, ${NAME?message} or $NAME), which Vector replaces in the text
// before it reads the YAML: where its default reads as a number or a boolean, that is its value (Vector
// reads what the default puts there when the variable is not set); with no default it stays its text.
struct PlainReference {
    std::string text;                     // the reference as written
    std::optional<nlohmann::json> value;  // the default's number or boolean; none: kept as its text
    std::size_t line = 0;                 // 1-based, columns in characters
    std::size_t column = 0;
};

// `read_yaml` by the core schema, each plain scalar that is one whole reference with a default (a
// number or a boolean) read as Vector reads it, and without a default kept as its text: each such
// scalar (each place, once) is appended to `references`. One whose default is another text stays as
// written and is not listed.
nlohmann::json read_vector_yaml(std::string_view name, std::string_view text,
                                std::vector<PlainReference>& references);

}  // namespace cv::spec
