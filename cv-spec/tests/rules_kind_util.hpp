// Shared pieces of the per-kind rule tests: a spec document built around a `[spec]` body, read
// through the real spec-text and document readers, and the findings compared as
// (code, key path, message) rows.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-spec/rules/findings.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/schema/document.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec::rules_testing {

inline constexpr std::string_view kFile = "some/dir/x.toml";

// The required keys of a Workload spec, all valid.
inline constexpr std::string_view kBaseWorkload =
    "connector = \"c1/ns\"\nagentKind = \"vector\"\nversion = \"0.40.0\"\n";

// A document of `kind` named `name` whose `[spec]` table is `body`.
inline std::string document(std::string_view kind, std::string_view body, std::string_view name = "x") {
    std::string text = "apiVersion = \"v1\"\nkind = \"";
    text += kind;
    text += "\"\n[metadata]\nname = \"";
    text += name;
    text += "\"\nowner = \"team\"\n[spec]\n";
    text += body;
    text += '\n';
    return text;
}

inline SpecObject read_object(std::string_view text) {
    return parse_spec_document(parse_spec_text(text));
}

template <class T>
T read_spec(std::string_view kind, std::string_view body, std::string_view name = "x") {
    return std::get<T>(read_object(document(kind, body, name)).spec);
}

// One expected finding; an empty path stands for "no key path".
struct Row {
    std::string code;
    std::string path;
    std::string message;
    bool operator==(const Row&) const = default;
};

inline void PrintTo(const Row& r, std::ostream* os) {
    *os << "{" << r.code << ", " << (r.path.empty() ? "<none>" : r.path) << ", " << r.message << "}";
}

// The findings as rows, after checking what every local finding carries.
inline std::vector<Row> rows(const Findings& findings) {
    std::vector<Row> out;
    for (const core::Diagnostic& d : findings.items()) {
        EXPECT_EQ(d.level, core::Level::syntax);
        EXPECT_EQ(d.severity, core::Severity::error);
        EXPECT_EQ(d.file, std::string(kFile));
        EXPECT_FALSE(d.line.has_value());
        EXPECT_FALSE(d.host.has_value());
        if (d.path) {
            EXPECT_FALSE(d.path->empty());
        }
        out.push_back(Row{d.code, d.path.value_or(""), d.message});
    }
    return out;
}

// Runs `check` over the record read from `body` and returns the rows.
template <class T, class F>
std::vector<Row> check_rows(std::string_view kind, std::string_view body, F&& check,
                            std::string_view name = "x") {
    const T spec = read_spec<T>(kind, body, name);
    Findings findings{std::string(kFile)};
    check(spec, findings);
    return rows(findings);
}

}  // namespace cv::spec::rules_testing
