/*
 * Feeds MIB text to parse_mib and compares the objects, modules and unresolved entries that come
 * back, then turns parsed objects into SNMP input settings and compares the generated TOML.
 * Results are mostly flattened to short strings so that one vector comparison covers names, OIDs
 * and order together. One larger sample module is shared by the clause test and the settings test,
 * while the edge cases carry their own small texts. The last test reads module files from disk and
 * skips a directory that is not there.
 */
#include "cv-mib/mib.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "testing/real_configs.hpp"

namespace cv::mib {
namespace {

namespace fs = std::filesystem;

// Several definitions stand before the parents they name: ifXEntry needs ifXTable, which needs
// ifMIBObjects, so parents can be resolved only after the whole text is read. The import list and
// the comment inside it hold words that look like definitions of foo, and none may become an
// object. A change here shifts the exact lists in ObjectsKindsAndClauses and the TOML in
// SelectionAndFields.
const char* const if_mib = R"(IF-MIB DEFINITIONS ::= BEGIN
IMPORTS ifIndex, foo OBJECT-TYPE FROM X -- not a definition: foo OBJECT-TYPE ::= { x 1 } --
    ;
-- a "quoted" word in a comment
ifMIB MODULE-IDENTITY
    LAST-UPDATED "200006140000Z"
    DESCRIPTION "The MIB module
                 to describe   interfaces."
    ::= { mib-2 31 }
ifTable OBJECT-TYPE
    SYNTAX      SEQUENCE OF IfEntry
    MAX-ACCESS  not-accessible
    STATUS      current
    ::= { interfaces 2 }
ifEntry OBJECT-TYPE
    SYNTAX      IfEntry
    MAX-ACCESS  not-accessible
    INDEX   { IMPLIED ifIndex }
    ::= { ifTable 1 }
IfEntry ::= SEQUENCE { ifIndex InterfaceIndex, ifDescr DisplayString, ifType OBJECT IDENTIFIER }
ifDescr OBJECT-TYPE
    SYNTAX      DisplayString (SIZE (0..255))
    MAX-ACCESS  read-only
    ::= { ifEntry 2 }
ifPhysAddress OBJECT-TYPE
    SYNTAX      PhysAddress
    ACCESS      read-only
    ::= { ifEntry 6 }
ifAdminStatus OBJECT-TYPE
    SYNTAX  INTEGER { up(1), down(2) }
    MAX-ACCESS  read-write
    DEFVAL { up }
    ::= { ifEntry 7 }
ifXEntry OBJECT-TYPE
    SYNTAX      IfXEntry
    MAX-ACCESS  not-accessible
    AUGMENTS    { ifEntry }
    ::= { ifXTable 1 }
ifXTable OBJECT-TYPE
    SYNTAX SEQUENCE OF IfXEntry
    ::= { ifMIBObjects 1 }
ifMIBObjects OBJECT IDENTIFIER ::= { ifMIB 1 }
ifName OBJECT-TYPE
    SYNTAX      SnmpAdminString
    MAX-ACCESS  read-only
    ::= { ifXEntry 1 }
ifUptime OBJECT-TYPE
    SYNTAX      TimeTicks
    UNITS       "seconds"
    MAX-ACCESS  read-only
    ::= { ifMIBObjects 9 }
ifAddr OBJECT-TYPE
    SYNTAX      IpAddress
    UNITS       "seconds"
    MAX-ACCESS  read-only
    ::= { ifMIBObjects 10 }
linkDown NOTIFICATION-TYPE
    OBJECTS { ifIndex }
    ::= { ifMIBObjects 0 5 }
oldTrap TRAP-TYPE
    ENTERPRISE ifMIB
    ::= 3
ifGroup OBJECT-GROUP
    OBJECTS { ifDescr }
    ::= { ifMIB 2 2 }
END
)";

// Returns a copy of the first object with that name, so with duplicates only the first is seen. A
// missing name records a failure and yields an empty object, which lets the calling test go on to
// its other checks.
MibObject find(const ParsedMibs& m, std::string_view name) {
    for (const MibObject& o : m.objects)
        if (o.name == name) return o;
    ADD_FAILURE() << "no " << name;
    return {};
}

TEST(MibParse, ObjectsKindsAndClauses) {
    const ParsedMibs m = parse_mib({{"if.txt", if_mib}});
    EXPECT_EQ(m.modules, std::vector<std::string>{"IF-MIB"});
    std::vector<std::string> order;
    for (const MibObject& o : m.objects)
        order.push_back(o.name + " " + o.oid + " " + std::string(mib_object_kind_name(o.kind)));
    // The order is numeric by OID arc, not the order of the text: ifUptime at .31.1.9 comes before
    // ifAddr at .31.1.10, where a plain string comparison would put 10 first. Position matters for
    // the kind, as ifDescr under the row ifEntry is a column but ifUptime under ifMIBObjects is a
    // scalar. The trap oldTrap and the sequence type IfEntry yield no object.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "ifTable 1.3.6.1.2.1.2.2 table",
                         "ifEntry 1.3.6.1.2.1.2.2.1 row",
                         "ifDescr 1.3.6.1.2.1.2.2.1.2 column",
                         "ifPhysAddress 1.3.6.1.2.1.2.2.1.6 column",
                         "ifAdminStatus 1.3.6.1.2.1.2.2.1.7 column",
                         "ifMIB 1.3.6.1.2.1.31 node",
                         "ifMIBObjects 1.3.6.1.2.1.31.1 node",
                         "linkDown 1.3.6.1.2.1.31.1.0.5 notification",
                         "ifXTable 1.3.6.1.2.1.31.1.1 table",
                         "ifXEntry 1.3.6.1.2.1.31.1.1.1 row",
                         "ifName 1.3.6.1.2.1.31.1.1.1.1 column",
                         "ifUptime 1.3.6.1.2.1.31.1.9 scalar",
                         "ifAddr 1.3.6.1.2.1.31.1.10 scalar",
                         "ifGroup 1.3.6.1.2.1.31.2.2 conformance",
                     }));
    EXPECT_EQ(find(m, "ifMIB").description, "The MIB module to describe interfaces.");
    EXPECT_EQ(find(m, "ifDescr").syntax, "DisplayString (SIZE (0..255))");
    EXPECT_EQ(find(m, "ifAdminStatus").syntax, "INTEGER { up(1), down(2) }");
    EXPECT_EQ(find(m, "ifAdminStatus").access, "read-write");
    // This object is written with ACCESS where its neighbours use MAX-ACCESS; both clauses fill
    // the same field.
    EXPECT_EQ(find(m, "ifPhysAddress").access, "read-only");
    EXPECT_EQ(find(m, "ifTable").syntax, "SEQUENCE OF IfEntry");
    // The word IMPLIED is a marker before the name and must not be taken for an index column.
    EXPECT_EQ(find(m, "ifEntry").index, std::vector<std::string>{"ifIndex"});
    // ifXEntry has no INDEX of its own; it gets the one of ifEntry through AUGMENTS.
    EXPECT_EQ(find(m, "ifXEntry").index, std::vector<std::string>{"ifIndex"});
    EXPECT_EQ(find(m, "ifUptime").units, "seconds");
    EXPECT_EQ(find(m, "ifUptime").module, "IF-MIB");
    // Parents such as mib-2 and interfaces are not defined in the sample, so the parser must know
    // them itself for this list to be empty.
    EXPECT_TRUE(m.unresolved.empty());
}

TEST(MibParse, LexerAndValueEdgeCases) {
    struct Case {
        std::string text;
        std::vector<std::string> objects;     // "name oid [syntax]"
        std::vector<std::string> unresolved;  // "name module parent [oversized]"
    };
    // A text without a DEFINITIONS header takes its source name, f.txt, as the module. A missing
    // parent affects the children too: foo lacks bar, so baz is reported as lacking foo, and two
    // objects naming each other are both reported. 4294967296 is one more than 32 bits can hold,
    // so a is reported with that number while its child b is reported without one. A definition
    // with no ::= runs on to the next one, which is how a gets 1.2 and swallows c.
    const std::vector<Case> cases = {
        {"a OBJECT IDENTIFIER ::= { iso(1) org(3) dod(6) 1 }", {"a 1.3.6.1"}, {}},
        {"a OBJECT IDENTIFIER ::= { 1 3 6 1 }\nb OBJECT IDENTIFIER ::= { acme(9) 1 }",
         {"a 1.3.6.1", "b 9.1"},
         {}},
        {"zeroDotZero OBJECT-IDENTITY ::= { 0 0 }", {"zeroDotZero 0.0"}, {}},
        {"sysDescr OBJECT-TYPE SYNTAX INTEGER (-1..5) ::= { system 1 }",
         {"sysDescr 1.3.6.1.2.1.1.1 INTEGER (1..5)"},
         {}},
        {"x OBJECT-TYPE SYNTAX OCTET STRING DEFVAL { '0A'H } ::= { -- a -- ifIndex 1 }",
         {},
         {"x f.txt ifIndex"}},
        {"foo OBJECT IDENTIFIER ::= { bar 5 }\nbaz OBJECT IDENTIFIER ::= { foo 1 }",
         {},
         {"foo f.txt bar", "baz f.txt foo"}},
        {"a OBJECT IDENTIFIER ::= { b 1 }\nb OBJECT IDENTIFIER ::= { a 1 }", {}, {"a f.txt b", "b f.txt a"}},
        {"a OBJECT IDENTIFIER ::= { iso 4294967296 }\nb OBJECT IDENTIFIER ::= { a 1 }\n"
         "c OBJECT IDENTIFIER ::= { iso x(99999999999) 2 }",
         {},
         {"a f.txt iso 4294967296", "b f.txt a", "c f.txt iso 99999999999"}},
        {"b OBJECT IDENTIFIER ::= { iso 1 }\na OBJECT-TYPE SYNTAX INTEGER\nc OBJECT IDENTIFIER ::= { iso 2 }",
         {"b 1.1", "a 1.2 INTEGER c OBJECT IDENTIFIER"},
         {}},
        {"b OBJECT IDENTIFIER ::= { iso 1 }\na OBJECT-TYPE SYNTAX INTEGER\nc OBJECT-TYPE", {"b 1.1"}, {}},
        {"t TRAP-TYPE ENTERPRISE x ::= 3\nb OBJECT IDENTIFIER ::= { iso 2 }", {"b 1.2"}, {}},
        {"d OBJECT-TYPE DESCRIPTION \"a -- b\" ::= { iso 7 }", {"d 1.7"}, {}},
        {"Ünï OBJECT IDENTIFIER ::= { iso 1 }\nsys OBJECT IDENTIFIER ::= { system 9 }",
         {"sys 1.3.6.1.2.1.1.9"},
         {}},
        {"org OBJECT IDENTIFIER ::= { iso 9 }\nx OBJECT IDENTIFIER ::= { org 1 }",
         {"org 1.9", "x 1.9.1"},
         {}},
    };
    for (const Case& c : cases) {
        const ParsedMibs m = parse_mib({{"f.txt", c.text}});
        std::vector<std::string> objects, unresolved;
        for (const MibObject& o : m.objects)
            objects.push_back(o.name + " " + o.oid + (o.syntax ? " " + *o.syntax : ""));
        for (const UnresolvedMibObject& u : m.unresolved)
            unresolved.push_back(u.name + " " + u.module + " " + u.parent +
                                 (u.oversized_subidentifier ? " " + *u.oversized_subidentifier : ""));
        // Whole vectors are compared, so an extra object or a changed order fails too; the printed
        // text tells which case it was.
        EXPECT_EQ(objects, c.objects) << c.text;
        EXPECT_EQ(unresolved, c.unresolved) << c.text;
    }
}

TEST(MibParse, AcrossTextsTwiceAndAugmentChains) {
    const std::string child = "C DEFINITIONS ::= BEGIN\nc OBJECT IDENTIFIER ::= { p 1 }\nEND\n";
    const std::string parent = "P DEFINITIONS ::= BEGIN\np OBJECT IDENTIFIER ::= { enterprises 9 }\nEND\n";
    // The child comes before the text that defines its parent, and the parent is given twice.
    // Repeats are not merged: p appears once for each text that defines it, while c appears once,
    // at 1.3.6.1.4.1.9 plus its own 1.
    const ParsedMibs m = parse_mib({{"c", child}, {"p", parent}, {"p2", parent}});
    EXPECT_EQ(m.modules, (std::vector<std::string>{"C", "P", "P"}));
    std::vector<std::string> got;
    for (const MibObject& o : m.objects) got.push_back(o.name + " " + o.module + " " + o.oid);
    EXPECT_EQ(got,
              (std::vector<std::string>{"p P 1.3.6.1.4.1.9", "p P 1.3.6.1.4.1.9", "c C 1.3.6.1.4.1.9.1"}));

    // Rows augmenting rows take the index at the end of the chain, whatever the order; a loop none.
    const ParsedMibs a = parse_mib({{"a",
                                     "r3 OBJECT-TYPE AUGMENTS { r2 } ::= { iso 3 }\n"
                                     "r2 OBJECT-TYPE AUGMENTS { r1 } ::= { iso 2 }\n"
                                     "r1 OBJECT-TYPE INDEX { i } ::= { iso 1 }\n"
                                     "l1 OBJECT-TYPE AUGMENTS { l2 } ::= { iso 4 }\n"
                                     "l2 OBJECT-TYPE AUGMENTS { l1 } ::= { iso 5 }\n"}});
    EXPECT_EQ(find(a, "r3").index, std::vector<std::string>{"i"});
    EXPECT_EQ(find(a, "r2").index, std::vector<std::string>{"i"});
    // l1 and l2 augment each other, so following the chain must stop by itself and leave the index
    // empty; l1 still counts as a row.
    EXPECT_TRUE(find(a, "l1").index.empty());
    EXPECT_EQ(find(a, "l1").kind, MibObjectKind::row);
    EXPECT_TRUE(parse_mib({}).objects.empty());
}

TEST(MibSnmp, SelectionAndFields) {
    const ParsedMibs m = parse_mib({{"if.txt", if_mib}});
    const auto selected = select_mib_objects(m, {"ifMIBObjects"});
    std::vector<std::string> names;
    for (const MibObject* o : std::get<0>(selected)) names.push_back(o->name);
    // Naming a node selects it and everything below it.
    EXPECT_EQ(names, (std::vector<std::string>{"ifMIBObjects", "linkDown", "ifXTable", "ifXEntry", "ifName",
                                               "ifUptime", "ifAddr"}));
    EXPECT_EQ(std::get<0>(select_mib_objects(m, {})).size(), m.objects.size());
    // Names are matched by exact case, and an unknown name given twice is reported twice.
    const auto unknown = select_mib_objects(m, {"ifdescr", "x", "x"});
    EXPECT_EQ(fmt_unknown_objects(std::get<1>(unknown)), "unknown object(s): ifdescr, x, x");
    EXPECT_EQ(fmt_unknown_objects(std::get<1>(mib_to_snmp_fields(m, {"nope"}, "inputs.snmp"))),
              "unknown object(s): nope");

    // ifUptime and ifXTable are named and also lie below ifMIBObjects, yet each is written once.
    // Scalars come first and get the instance suffix .0, then the tables in OID order, ifTable
    // before ifXTable although it was named last. linkDown adds nothing.
    const auto text = mib_to_snmp_fields(
        m, {"ifDescr", "ifXTable", "ifMIBObjects", "ifUptime", "linkDown", "ifTable"}, "inputs.snmp");
    EXPECT_EQ(std::get<0>(text), R"([[spec.instances."inputs.snmp".options.field]]
name = "ifUptime"
oid = "1.3.6.1.2.1.31.1.9.0"
# TimeTicks; units: seconds

[[spec.instances."inputs.snmp".options.field]]
name = "ifAddr"
oid = "1.3.6.1.2.1.31.1.10.0"
conversion = "ipaddr"
# IpAddress; units: seconds

[[spec.instances."inputs.snmp".options.table]]
name = "ifTable"
oid = "1.3.6.1.2.1.2.2"
index_as_tag = true

[[spec.instances."inputs.snmp".options.table.field]]
name = "ifDescr"
oid = "1.3.6.1.2.1.2.2.1.2"
is_tag = true
# DisplayString (SIZE (0..255))

[[spec.instances."inputs.snmp".options.table.field]]
name = "ifPhysAddress"
oid = "1.3.6.1.2.1.2.2.1.6"
conversion = "hwaddr"
# PhysAddress

[[spec.instances."inputs.snmp".options.table.field]]
name = "ifAdminStatus"
oid = "1.3.6.1.2.1.2.2.1.7"
# INTEGER { up(1), down(2) }

[[spec.instances."inputs.snmp".options.table]]
name = "ifXTable"
oid = "1.3.6.1.2.1.31.1.1"
index_as_tag = true

[[spec.instances."inputs.snmp".options.table.field]]
name = "ifName"
oid = "1.3.6.1.2.1.31.1.1.1.1"
is_tag = true
# SnmpAdminString

)");
    // A column named before its table leaves all columns; named after it, only itself.
    const auto narrow = mib_to_snmp_fields(m, {"ifEntry", "ifDescr", "ifTable"}, "in\"x");
    EXPECT_NE(std::get<0>(narrow).find("ifAdminStatus"), std::string::npos);
    const auto only = std::get<0>(mib_to_snmp_fields(m, {"ifTable", "ifDescr"}, "in\"x"));
    EXPECT_EQ(only.find("ifAdminStatus"), std::string::npos);
    // The instance name holds a quote, which has to be escaped inside the quoted TOML key.
    EXPECT_NE(only.find("[[spec.instances.\"in\\\"x\".options.table]]"), std::string::npos);
    EXPECT_EQ(std::get<0>(mib_to_snmp_fields(m, {"linkDown"}, "i")), "");
    EXPECT_EQ(json_quoted_text("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

// Uses the bare file name as the source name. A file that cannot be opened adds a source with
// empty text rather than stopping the test.
std::vector<MibSource> read_modules(const fs::path& dir) {
    std::vector<MibSource> sources;
    for (const fs::path& file : testing::files_below(dir)) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        sources.push_back({file.filename().string(), text.str()});
    }
    return sources;
}

// The Net-SNMP modules: those of the real configurations and, when installed, every module of
// Debian's libsnmp-base.
TEST(MibParse, RealModules) {
    const std::vector<std::pair<std::string, std::string>> known = {
        {"ucdavis", "1.3.6.1.4.1.2021"},
        {"memTotalReal", "1.3.6.1.4.1.2021.4.5"},
        {"laLoad", "1.3.6.1.4.1.2021.10.1.3"},
        {"netSnmp", "1.3.6.1.4.1.8072"},
        {"diskIONRead", "1.3.6.1.4.1.2021.13.15.1.1.3"},
        {"lmTempSensorsValue", "1.3.6.1.4.1.2021.13.16.2.1.3"},
    };
    const fs::path root = testing::real_configs_dir();
    // An empty path means the configurations are not at hand; these checks are then skipped and
    // the test can still pass.
    if (!root.empty()) {
        const ParsedMibs m = parse_mib(read_modules(root / "mib"));
        EXPECT_EQ(m.modules.size(), 7u);
        for (const auto& [name, oid] : known) EXPECT_EQ(find(m, name).oid, oid) << name;
        EXPECT_EQ(find(m, "laTable").kind, MibObjectKind::table);
        EXPECT_EQ(find(m, "laLoad").kind, MibObjectKind::column);
        EXPECT_EQ(find(m, "laLoad").syntax, "DisplayString");
        // NET-SNMP-EXTEND-MIB hangs below nsExtensions, which NET-SNMP-AGENT-MIB (not among them)
        // defines: all of it stays unresolved.
        ASSERT_FALSE(m.unresolved.empty());
        // Index 0 is valid only because of the assertion just above, which ends the test when the
        // list is empty.
        EXPECT_EQ(m.unresolved[0].name + " " + m.unresolved[0].parent, "netSnmpExtendMIB nsExtensions");
        for (const UnresolvedMibObject& u : m.unresolved)
            EXPECT_EQ(u.module, "NET-SNMP-EXTEND-MIB") << u.name;
        EXPECT_GT(m.objects.size(), 250u);
    }
    const fs::path debian = "/usr/share/snmp/mibs";
    if (fs::is_directory(debian)) {
        const ParsedMibs m = parse_mib(read_modules(debian));
        for (const auto& [name, oid] : known) EXPECT_EQ(find(m, name).oid, oid) << name;
        EXPECT_EQ(find(m, "dlmodTable").oid, "1.3.6.1.4.1.2021.13.14.2");
        EXPECT_EQ(find(m, "nsModuleTable").oid, "1.3.6.1.4.1.8072.1.2.1");
        EXPECT_EQ(find(m, "nsExtendOutput1Line").oid, "1.3.6.1.4.1.8072.1.3.2.3.1.1");
        // With the full set installed nsExtensions is defined, so the objects left unresolved in
        // the first half must resolve here.
        EXPECT_TRUE(m.unresolved.empty());
    }
}

}  // namespace
}  // namespace cv::mib
