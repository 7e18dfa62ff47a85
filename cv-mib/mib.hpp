// SNMP MIB modules (SMIv1 and SMIv2): the objects they define with numeric OIDs, kinds and
// clauses, and the Telegraf inputs.snmp field and table options that poll chosen objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cv::mib {

enum class MibObjectKind { node, scalar, table, row, column, notification, conformance };

// "node", "scalar", ...
std::string_view mib_object_kind_name(MibObjectKind kind);

struct MibObject {
    std::string name;
    std::string module;
    std::string oid;  // dotted decimal, no leading dot
    MibObjectKind kind = MibObjectKind::node;
    std::optional<std::string> syntax;
    std::optional<std::string> access;
    std::optional<std::string> units;
    std::vector<std::string> index;
    std::optional<std::string> description;
};

// A definition whose OID could not be resolved.
struct UnresolvedMibObject {
    std::string name;
    std::string module;
    std::string parent;  // the parent name it gives; empty when none
    // The sub-identifier (as written) above 4294967295 that its own OID value holds; such a
    // definition is never given an OID.
    std::optional<std::string> oversized_subidentifier;
};

struct ParsedMibs {
    std::vector<std::string> modules;
    std::vector<MibObject> objects;  // numeric OID order, then name
    std::vector<UnresolvedMibObject> unresolved;
};

struct MibSource {
    std::string label;  // the module of definitions before the text's first module header
    std::string text;
};

// Every recognised definition of the texts, resolved across them all. Never fails.
ParsedMibs parse_mib(const std::vector<MibSource>& sources);

// Where an object sorts among the parsed objects: its OID components numerically (a prefix first),
// then its name. The name is a view of the object's.
using MibObjectOrder = std::pair<std::vector<std::uint64_t>, std::string_view>;
MibObjectOrder mib_object_order(const MibObject& object);

// The names that match no object, in the order given.
struct UnknownMibObjects {
    std::vector<std::string> names;
};

// "unknown object(s): a, b".
std::string fmt_unknown_objects(const UnknownMibObjects& unknown);

// The named objects and every object at or below them, in `objects` order (all when no names).
std::variant<std::vector<const MibObject*>, UnknownMibObjects> select_mib_objects(
    const ParsedMibs& mibs, const std::vector<std::string>& names);

// The inputs.snmp field and table entries (TOML) that poll the named objects, under the instance
// key `instance` of a layer's spec.
std::variant<std::string, UnknownMibObjects> mib_to_snmp_fields(const ParsedMibs& mibs,
                                                                const std::vector<std::string>& names,
                                                                std::string_view instance);

// The text as a JSON string literal.
std::string json_quoted_text(std::string_view text);

}  // namespace cv::mib
