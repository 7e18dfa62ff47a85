// The objects that a list of names selects, and the Telegraf inputs.snmp fields and tables that
// poll them.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "cv-core/json_util.hpp"
#include "cv-mib/mib.hpp"

namespace cv::mib {

namespace {

// Selects parsed objects by name and writes Telegraf TOML that polls them. Both public selections
// reject the request when a name is unknown, and both decide what lies under an object by
// comparing OIDs. mib_to_snmp_fields first sorts the named objects into scalars and tables with
// their chosen columns, then writes the scalars and after them the tables. The results depend on
// the objects already being in OID order, as parse_mib leaves them.
bool oid_at_or_below(std::string_view oid, std::string_view above) {
    return oid == above || (oid.size() > above.size() && oid.starts_with(above) && oid[above.size()] == '.');
}

// An object without an access clause counts as pollable.
bool pollable(const MibObject& o) {
    return o.access != "not-accessible" && o.access != "accessible-for-notify";
}

std::string_view base_syntax(const MibObject& o) {
    if (!o.syntax) return {};
    const std::string_view s = *o.syntax;
    // Cuts "DisplayString (SIZE (0..255))" down to DisplayString, so size limits do not affect the
    // type tests. The view points into the object's syntax.
    return s.substr(0, s.find_first_of(" ("));
}

void emit_snmp_field(std::string& out, std::string_view header, const MibObject& o, bool scalar,
                     bool column) {
    out += header;
    // A scalar has a single instance, addressed by the suffix .0; a column is given without an
    // instance because the table walk supplies it.
    out += "\nname = " + json_quoted_text(o.name) +
           "\noid = " + json_quoted_text(scalar ? o.oid + ".0" : o.oid) + "\n";
    const std::string_view base = base_syntax(o);
    // Text columns such as ifDescr become tags of the row's metric, while a text scalar stays a
    // field.
    if (column && (base == "DisplayString" || base == "SnmpAdminString")) out += "is_tag = true\n";
    if (base == "MacAddress" || base == "PhysAddress") out += "conversion = \"hwaddr\"\n";
    if (base == "IpAddress") out += "conversion = \"ipaddr\"\n";
    std::vector<std::string> parts;
    if (o.syntax && !o.syntax->empty()) parts.push_back(*o.syntax);
    if (o.units) parts.push_back("units: " + *o.units);
    if (!parts.empty()) {
        // Written as a TOML comment, for example "# Gauge32; units: bits per second".
        out += "# " + parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
        out += "\n";
    }
    out += "\n";
}

// The first table in `objects` that `o` is at or below.
const MibObject* table_of(const ParsedMibs& mibs, const MibObject& o) {
    for (const MibObject& t : mibs.objects)
        if (t.kind == MibObjectKind::table && oid_at_or_below(o.oid, t.oid)) return &t;
    return nullptr;
}

}  // namespace

std::string json_quoted_text(std::string_view text) {
    return core::json_string_literal(text);
}

std::string fmt_unknown_objects(const UnknownMibObjects& unknown) {
    std::string out = "unknown object(s): ";
    for (std::size_t i = 0; i < unknown.names.size(); ++i) out += (i ? ", " : "") + unknown.names[i];
    return out;
}

// The pointers lead into mibs.objects, so mibs must outlive the result. Walking the objects rather
// than the names lists an object once even when several names cover it.
std::variant<std::vector<const MibObject*>, UnknownMibObjects> select_mib_objects(
    const ParsedMibs& mibs, const std::vector<std::string>& names) {
    std::vector<const MibObject*> named;
    UnknownMibObjects unknown;
    for (const std::string& name : names) {
        const auto it = std::find_if(mibs.objects.begin(), mibs.objects.end(),
                                     [&](const MibObject& o) { return o.name == name; });
        if (it == mibs.objects.end())
            unknown.names.push_back(name);
        else
            named.push_back(&*it);
    }
    // One unknown name is enough to return no selection; the whole list is checked first so that
    // the report is complete.
    if (!unknown.names.empty()) return unknown;
    std::vector<const MibObject*> out;
    for (const MibObject& o : mibs.objects) {
        const bool covered =
            names.empty() || std::any_of(named.begin(), named.end(),
                                         [&](const MibObject* n) { return oid_at_or_below(o.oid, n->oid); });
        if (covered) out.push_back(&o);
    }
    return out;
}

std::variant<std::string, UnknownMibObjects> mib_to_snmp_fields(const ParsedMibs& mibs,
                                                                const std::vector<std::string>& names,
                                                                std::string_view instance) {
    std::unordered_map<std::string_view, const MibObject*> index;
    for (const MibObject& o : mibs.objects) index[o.name] = &o;
    UnknownMibObjects unknown;
    for (const std::string& name : names)
        if (!index.contains(name)) unknown.names.push_back(name);
    // Past this point each name is in the index, so the at calls below cannot throw.
    if (!unknown.names.empty()) return unknown;

    std::vector<const MibObject*> scalars;
    // Table name to the columns asked for. Being a map, it writes the tables in name order, not
    // OID order.
    std::map<std::string, std::set<std::string>> tables;
    for (const std::string& name : names) {
        const MibObject& o = *index.at(name);
        switch (o.kind) {
            case MibObjectKind::node:
                for (const MibObject& b : mibs.objects) {
                    if (!oid_at_or_below(b.oid, o.oid)) continue;
                    // Clearing the set asks for the whole table, even if an earlier name had
                    // narrowed it to single columns.
                    if (b.kind == MibObjectKind::table) tables[b.name].clear();
                    if (b.kind == MibObjectKind::scalar && pollable(b)) scalars.push_back(&b);
                }
                break;
            case MibObjectKind::scalar:
                // A scalar named directly is taken without the access test that the walk below a
                // node applies.
                scalars.push_back(&o);
                break;
            case MibObjectKind::table:
                tables[o.name].clear();
                break;
            case MibObjectKind::row:
                // Naming a row polls its whole table; a row outside a table adds nothing.
                if (const MibObject* t = table_of(mibs, o)) tables[t->name].clear();
                break;
            case MibObjectKind::column:
                // An empty set means all columns: naming one narrows it to the ones named.
                if (const MibObject* t = table_of(mibs, o)) tables[t->name].insert(o.name);
                break;
            // Notifications and conformance objects hold no value to poll, so naming one adds no
            // output.
            default:
                break;
        }
    }
    const std::string key = json_quoted_text(instance);
    std::string out;
    // A scalar can be named itself and also lie below a named node; it is written once, at its
    // first place.
    std::set<std::string_view> seen;
    for (const MibObject* s : scalars)
        if (seen.insert(s->name).second)
            emit_snmp_field(out, "[[spec.instances." + key + ".options.field]]", *s, true, false);
    for (const auto& [name, columns] : tables) {
        const MibObject& t = *index.at(name);
        // The table header must come before its fields, because TOML attaches a nested array entry
        // to the latest entry of the outer array.
        out += "[[spec.instances." + key + ".options.table]]\nname = " + json_quoted_text(t.name) +
               "\noid = " + json_quoted_text(t.oid) + "\nindex_as_tag = true\n\n";
        for (const MibObject& c : mibs.objects) {
            // Columns that cannot be read, often the index ones, are left out even when named;
            // index_as_tag still brings in the row index.
            if (c.kind != MibObjectKind::column || !oid_at_or_below(c.oid, t.oid) || !pollable(c)) continue;
            if (!columns.empty() && !columns.contains(c.name)) continue;
            emit_snmp_field(out, "[[spec.instances." + key + ".options.table.field]]", c, false, true);
        }
    }
    return out;
}

}  // namespace cv::mib
