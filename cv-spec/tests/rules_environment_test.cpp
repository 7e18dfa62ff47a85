/*
 * Feeds one [spec.values] table with good and bad entries to check_environment_rules and compares
 * the complete list of findings, so an entry without a row is one that passes.
 */
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

TEST(EnvironmentRules, NamesAndValueForms) {
    const auto got = rules_testing::check_rows<Environment>("Environment", R"([spec.values]
1st = "ok"
"a-b" = ["x", 1, true]
empty = []
mixed = ["x", { a = 1 }]
nested = [[1]]
good = { secretRef = "db_password" }
badref = { secretRef = "db-password" }
numref = { secretRef = 5 }
two = { secretRef = "A", other = 1 }
none = {}
"" = 1
)",
                                                            check_environment_rules);
    const std::string list =
        ": a value is a string, number, boolean, list of them or { secretRef = \"<Secret>\" }";
    const std::string table = ": a table value is { secretRef = \"<Secret>\" }";
    // Rows follow the sorted key order, not the order in the text, so the empty name written last
    // comes first. 1st, empty and good give no row. A table that is not exactly one string
    // secretRef gets the table message; badref has that shape and fails on the hyphen in its name.
    const std::vector<Row> want = {
        {"environment.value_name", "spec.values.", "\"\" is not a parameter or secret name"},
        {"environment.value_name", "spec.values.a-b", "\"a-b\" is not a parameter or secret name"},
        {"environment.value", "spec.values.badref", "secretRef \"db-password\" is not a Secret name"},
        {"environment.value", "spec.values.mixed", "mixed" + list},
        {"environment.value", "spec.values.nested", "nested" + list},
        {"environment.value", "spec.values.none", "none" + table},
        {"environment.value", "spec.values.numref", "numref" + table},
        {"environment.value", "spec.values.two", "two" + table},
    };
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cv::spec
